// A private temporary directory for one test, and small file helpers.
//
// The directory is made below $TMPDIR (or /tmp) and its path is canonical,
// so it compares equal to paths the launcher derives from /proc/self/exe.
// The destructor removes it with everything below it, also after a test has
// taken away write or search permission somewhere in the tree; symbolic
// links are removed, never followed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zolvar::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const {
    return path_;
  }
  // path() + "/" + relative.
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes a file, creating missing parent directories (mode 0755).
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// The file's bytes; fails the current test when it cannot be read.
std::string readFile(const std::string& path);
// mkdir -p, mode 0755.
void makeDirectory(const std::string& path);
// A symbolic link, creating missing parent directories (mode 0755).
void makeLink(const std::string& path, const std::string& target);
bool pathExists(const std::string& path);  // without following a final link
bool isDirectory(const std::string& path);
// The names directly inside a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);
// Every entry below `root` as a path relative to it, sorted; directories end
// with '/'. Empty for a missing root.
std::vector<std::string> listTree(const std::string& root);
// The entries directly in `root`, as listTree gives them.
std::vector<std::string> namesAtTopOf(const std::string& root);
// Removes `path` and everything below it, restoring permissions on the way;
// a missing path is not an error.
void removeAll(const std::string& path);

}  // namespace zolvar::test

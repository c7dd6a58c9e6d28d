/*
 * Makes a temporary directory for a test, removes it again, and offers helpers to fill and inspect
 * a tree. The ScratchDir constructor stores the resolved path of what mkdtemp made, and the
 * destructor hands it to removeAll, which deletes depth first through removeBelow. The creating
 * helpers share makeParents, and listTree collects its entries through the recursive listBelow.
 * Removal ignores errors and carries on, whereas a failed open, write or link is reported as a
 * failure of the current test.
 */
#include "tests/support/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zolvar::test {
namespace {

void removeBelow(int parentFd, const char* name) {
  struct stat status;
  if (fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    unlinkat(parentFd, name, 0);
    return;
  }
  // A test may have left the directory unreadable or unwritable.
  fchmodat(parentFd, name, 0700, 0);
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the stream owns fd and closedir closes it; only the failure branch has to close
    // it directly.
    if (DIR* directory = fdopendir(fd)) {
      // The names are collected first because deleting entries during a readdir walk leaves it
      // unspecified what the walk still returns. The directory stays open until its children are
      // gone, since they are addressed relative to its descriptor.
      std::vector<std::string> names;
      while (dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
          names.emplace_back(entry->d_name);
        }
      }
      for (const std::string& entry : names) removeBelow(dirfd(directory), entry.c_str());
      closedir(directory);
    } else {
      close(fd);
    }
  }
  // This succeeds only on an empty directory, so it has to come after the children.
  unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Paths in `out` are relative to root. With relative "a" and an entry "b", a directory is listed
// as "a/b/" but descended into as "a/b", so the next level does not get a double slash. lstat
// makes a link to a directory a plain entry that is not entered.
void listBelow(const std::string& root, const std::string& relative,
               std::vector<std::string>& out) {
  DIR* directory = opendir((root + "/" + relative).c_str());
  if (directory == nullptr) return;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (lstat((root + "/" + path).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      out.push_back(path + "/");
      listBelow(root, path, out);
    } else {
      out.push_back(path);
    }
  }
  closedir(directory);
}

// Creates each prefix that ends before a slash: "/a/b/c" yields "/a" and "/a/b" but not the last
// component, which is why makeDirectory appends a slash. The result of mkdir is ignored because
// existing directories are normal here.
void makeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zolvar-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure path_
  // stays empty, which tells the destructor to remove nothing.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    return;
  }
  char* canonical = realpath(pattern.c_str(), nullptr);
  path_ = canonical != nullptr ? canonical : pattern;
  free(canonical);
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) removeAll(path_);
}

std::string ScratchDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  makeParents(path);
  // The mode given to open counts only for a new file; the fchmod below also sets it on one that
  // already existed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return;
  }
  size_t written = 0;
  while (written < content.size()) {
    ssize_t count = write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    written += static_cast<size_t>(count);
  }
  // The umask must not decide the mode of a fixture.
  fchmod(fd, mode);
  close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void makeDirectory(const std::string& path) {
  makeParents(path + "/");
}

void makeLink(const std::string& path, const std::string& target) {
  makeParents(path);
  if (symlink(target.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << path << ": " << strerror(errno);
  }
}

bool pathExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    ADD_FAILURE() << "opendir " << path << ": " << strerror(errno);
    return names;
  }
  while (dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> entries;
  listBelow(root, "", entries);
  // A directory sorts ahead of its contents, because "a/" is a prefix of "a/b".
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> namesAtTopOf(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& entry : listTree(root)) {
    size_t slash = entry.find('/');
    // Keeps entries without a slash or with their first slash at the end: of "a/", "a/b" and "c",
    // it keeps "a/" and "c".
    if (slash == std::string::npos || slash == entry.size() - 1) names.push_back(entry);
  }
  return names;
}

void removeAll(const std::string& path) {
  removeBelow(AT_FDCWD, path.c_str());
}

}  // namespace zolvar::test

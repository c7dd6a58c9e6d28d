/*
 * Builds the lists of directories in which a target's libraries are searched, with the ELF machine
 * that its objects must have. targetLibrariesFor keeps glibc and musl apart and fills each list in
 * search order: first what the host's configuration files name, read when the target has the
 * host's architecture, then fixed directories. withoutRepeats runs last and keeps the first place
 * of a directory, so configured ones stay ahead of the defaults.
 */
#include "tool/bundle/library_directories.h"

#include <glob.h>
#include <stdio.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tool/bundle/elf_object.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

// Nested includes deeper than this are a loop.
constexpr int INCLUDE_DEPTH_MAX = 16;

// Cuts a comment and the blanks around the text: "  /last  # trailing" gives "/last". A line
// without '#' is taken whole, as substr accepts npos for its length.
std::string trimmed(const std::string& line) {
  size_t hash = line.find('#');
  std::string text = line.substr(0, hash);
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A pattern that matches nothing yields no paths and is no error.
std::vector<std::string> globbed(const std::string& pattern) {
  glob_t found{};
  std::vector<std::string> paths;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return paths;  // glob sorts them
}

// A missing file reads as empty. The depth limit ends include loops: a file that includes itself
// once is read at depths 0 to 16, 17 times, and then no more.
void readConfiguration(const std::string& path, int depth, std::vector<std::string>& out) {
  if (depth > INCLUDE_DEPTH_MAX) return;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::string text = trimmed(line);
    if (text.empty()) continue;
    if (text.compare(0, 8, "include ") == 0 || text.compare(0, 8, "include\t") == 0) {
      std::string pattern = trimmed(text.substr(8));
      if (!pattern.empty() && pattern[0] != '/') pattern = directoryOf(path) + "/" + pattern;
      for (const std::string& included : globbed(pattern)) {
        readConfiguration(included, depth + 1, out);
      }
      continue;
    }
    // Old forms may name a library type after '=': the directory is before it.
    std::string directory = text.substr(0, text.find('='));
    if (!directory.empty() && directory[0] == '/') out.push_back(directory);
  }
}

std::vector<std::string> muslPathFile(const std::string& path) {
  std::vector<std::string> directories;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line, '\n')) {
    size_t start = 0;
    // The <= lets the last piece end the loop: in "/a:/b", of length 5, start goes 0, 3, 6. Empty
    // pieces are dropped.
    while (start <= line.size()) {
      size_t colon = line.find(':', start);
      if (colon == std::string::npos) colon = line.size();
      std::string directory = trimmed(line.substr(start, colon - start));
      if (!directory.empty()) directories.push_back(directory);
      start = colon + 1;
    }
  }
  return directories;
}

std::vector<std::string> withoutRepeats(const std::vector<std::string>& directories) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& directory : directories) {
    if (seen.insert(directory).second) kept.push_back(directory);
  }
  return kept;
}

// An empty result matches no known architecture, so targetLibrariesFor throws if the host was to
// be the target.
std::string hostArch() {
  struct utsname name;
  if (uname(&name) != 0) return "";
  return name.machine;
}

}  // namespace

std::vector<std::string> readLoaderConfiguration(const std::string& path) {
  std::vector<std::string> directories;
  readConfiguration(path, 0, directories);
  return directories;
}

TargetLibraries targetLibrariesFor(const std::string& target) {
  TargetLibraries libraries;
  std::string host = hostArch();
  // "aarch64-linux-musl" gives "aarch64"; a target without '-' is taken whole.
  libraries.arch = target.empty() ? host : target.substr(0, target.find('-'));
  const std::string& arch = libraries.arch;
  if (arch == "x86_64") {
    libraries.machine = ELF_MACHINE_X86_64;
  } else if (arch == "aarch64") {
    libraries.machine = ELF_MACHINE_AARCH64;
  } else {
    throw ToolError("--bundle-libraries: no library directories known for " + arch +
                    " (x86_64 and aarch64 are)");
  }
  std::string gnu = arch + "-linux-gnu";
  std::string musl = arch + "-linux-musl";
  libraries.libToken = "lib/" + gnu;
  libraries.platform = arch;
  std::vector<std::string> glibc;
  std::vector<std::string> muslDirs;
  if (arch == host) {
    glibc = readLoaderConfiguration("/etc/ld.so.conf");
    muslDirs = muslPathFile("/etc/ld-musl-" + arch + ".path");
  }
  for (const std::string& directory :
       {"/lib/" + gnu, "/usr/lib/" + gnu, "/usr/" + gnu + "/lib", "/usr/" + gnu + "/lib64"}) {
    glibc.push_back(directory);
  }
  // These directories carry no architecture in their names, so for a cross target they would offer
  // the host's libraries.
  if (arch == host) {
    for (const char* directory : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) {
      glibc.push_back(directory);
    }
  }
  for (const std::string& directory : {"/lib/" + musl, "/usr/lib/" + musl, "/usr/" + musl + "/lib",
                                       std::string("/usr/local/musl/lib")}) {
    muslDirs.push_back(directory);
  }
  libraries.glibcDirectories = withoutRepeats(glibc);
  libraries.muslDirectories = withoutRepeats(muslDirs);
  return libraries;
}

// Shared pieces of the extraction tests: a program that copies the unpacked
// tree out before the launcher removes it, a snapshot of a tree that shows
// kinds, modes, contents and link targets, and a private mount namespace
// with a fresh tmpfs for the tests that need a full or read-only disk.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "format/payload_format.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {

// A payload cut into frames of frameSize bytes and unpacked on `threads`
// workers ("1": the sequential path), as a parameter of a test.
struct UnpackCase {
  const char* name;
  const char* frameSize;
  const char* threads;
};

inline void PrintTo(const UnpackCase& unpack, std::ostream* out) {
  *out << unpack.name;
}

// The launcher removes its tree once the program ends, so the program takes
// a copy (modes and links kept) to the directory named by OUT.
inline constexpr std::string_view COPY_OUT_PROGRAM =
    "#!/bin/sh\ncp -a \"$(dirname \"$0\")/.\" \"$OUT\" || exit 90\n";

inline const std::string DECODE_MESSAGE = "Error, couldn't decode attached data.\n";

// The reason, the strerror text of `error`, follows on a line of its own.
inline std::string cannotWriteMessage(const std::string& path, int error) {
  return "Error, failed to open '" + path + "' for writing.\n" + strerror(error) + "\n";
}

// Runs the launcher on one thread and on four: each run ends with status 2
// and exactly `out` and `err`, before `unmade` exists.
inline void expectLauncherRefuses(const std::string& launcher, const std::string& out,
                                  const std::string& err, const std::string& unmade) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    ProcessResult r =
        runProcess({.argv = {launcher}, .setEnvironment = {{"ZOLVAR_THREADS", threads}}});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(pathExists(unmade));
  }
}

struct TreeNode {
  char kind = '?';   // 'f' file, 'd' directory, 'l' link
  mode_t mode = 0;   // permission bits; 0 for links
  std::string data;  // file content or link target

  bool operator==(const TreeNode&) const = default;
};

// Keyed by the path relative to the root; the root itself is ".".
using TreeSnapshot = std::map<std::string, TreeNode>;

inline std::string readLinkText(const std::string& path) {
  std::string buffer(8192, '\0');
  ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return {};
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

inline void snapshotInto(const std::string& root, const std::string& relative,
                         TreeSnapshot& snapshot) {
  std::string path = relative == "." ? root : root + "/" + relative;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  TreeNode node;
  if (S_ISLNK(status.st_mode)) {
    node.kind = 'l';
    node.data = readLinkText(path);
  } else if (S_ISDIR(status.st_mode)) {
    node.kind = 'd';
    node.mode = status.st_mode & 07777;
  } else if (S_ISREG(status.st_mode)) {
    node.kind = 'f';
    node.mode = status.st_mode & 07777;
    node.data = readFile(path);
  }
  snapshot[relative] = node;
  if (node.kind != 'd') return;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  for (const std::string& name : names) {
    snapshotInto(root, relative == "." ? name : relative + "/" + name, snapshot);
  }
}

// Empty when root does not exist.
inline TreeSnapshot snapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  snapshotInto(root, ".", snapshot);
  return snapshot;
}

inline std::string describeNode(const TreeNode& node) {
  std::ostringstream text;
  text << node.kind << ' ' << std::oct << node.mode << std::dec;
  if (node.kind == 'l') text << " -> " << node.data;
  if (node.kind == 'f') {
    text << ' ' << node.data.size() << " bytes";
    if (node.data.size() <= 40) text << " \"" << node.data << '"';
  }
  return text.str();
}

inline std::string describeTree(const TreeSnapshot& snapshot) {
  std::string text;
  for (const auto& [path, node] : snapshot) {
    text += "  " + (path.size() > 80 ? path.substr(0, 40) + "..." : path) + ": " +
            describeNode(node) + "\n";
  }
  return text;
}

inline TreeNode fileNode(std::string_view content, mode_t mode) {
  return {'f', mode, std::string(content)};
}
inline TreeNode directoryNode(mode_t mode) {
  return {'d', mode, {}};
}
inline TreeNode linkNode(std::string_view target) {
  return {'l', 0, std::string(target)};
}

// Deterministic bytes that differ from one offset to the next, so a chunk
// written twice or out of place shows.
inline std::string patternedBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state);
  }
  return bytes;
}

// A relative name of exactly `length` bytes, cut into components of at
// most 200 bytes so that every component is a valid file name.
inline std::string nameOfLength(size_t length, char letter = 'n') {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '/';
    size_t left = length - name.size();
    // Never leave a single byte for the next round: it would be only a '/'.
    size_t component = left > 200 ? (left - 200 == 1 ? 199 : 200) : left;
    name.append(component, letter);
  }
  return name;
}

inline std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  std::stringstream list(directories);
  std::string directory;
  while (std::getline(list, directory, ':')) {
    std::string candidate = directory + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A launcher whose first record is the copy-out program, followed by the
// records that `body` adds, linked with a fixed target directory and
// further link options.
inline bool linkCopyOutLauncher(const EntryStreamBuilder& body, const std::string& launcher,
                                const std::string& targetDirectory,
                                const std::vector<std::string>& linkOptions = {}) {
  EntryStreamBuilder stream;
  stream.addFile("prog", COPY_OUT_PROGRAM, ENTRY_FLAG_EXECUTABLE);
  stream.addRaw(body.bytes());
  stream.end();
  return linkLauncher(makeBlob(stream.bytes()), launcher, targetDirectory, linkOptions);
}

// The benchmarks' application tree at the given scale, written to app.
inline void makeReferenceTree(const std::string& app, const char* scale) {
  ProcessResult made =
      runProcess({.argv = {findProgram("python3"), referenceTreeScript(), app, "--scale", scale}});
  ASSERT_TRUE(made.exitedWith(0)) << made.describe();
}

inline ProcessResult runCopyOut(const std::string& launcher, const std::string& copy,
                                std::optional<mode_t> mask = 022,
                                std::map<std::string, std::string> environment = {}) {
  ProcessOptions options;
  options.argv = {launcher};
  options.umask = mask;
  environment["OUT"] = copy;
  options.setEnvironment = environment;
  return runProcess(options);
}

// The environment under which a launcher ends with the line "threads:
// unpack N, removal M" on standard error: how many threads unpacked its
// payload and emptied its tree.
inline const std::map<std::string, std::string> THREAD_REPORT = {
    {"ZOLVAR_TEST_THREAD_REPORT", "1"}};

struct ThreadReport {
  int unpack = -1;
  int removal = -1;
};

// Takes that line out of result.err (a failing run's message follows it);
// -1s when it is not there.
inline ThreadReport takeThreadReport(ProcessResult& result) {
  static const std::regex line("(^|\n)threads: unpack ([0-9]+), removal ([0-9]+)\n");
  std::smatch match;
  ThreadReport report;
  if (std::regex_search(result.err, match, line)) {
    report.unpack = std::stoi(match[2]);
    report.removal = std::stoi(match[3]);
    size_t at = static_cast<size_t>(match.position(0)) + match[1].length();
    result.err.erase(at, static_cast<size_t>(match.length(0)) - match[1].length());
  }
  return report;
}

// The processors this process may run on, as the launcher counts them.
inline int usableProcessorCount() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Runs `command` in a private mount namespace (inside a user namespace, so
// that it needs no privilege) after mounting a fresh tmpfs with `options`
// on `mountPoint`. Afterwards the sorted `find` listing of the mount point
// goes to `listing`: the namespace and its tmpfs vanish with the process.
// Nothing when this system does not allow such namespaces.
inline std::optional<ProcessResult> runOnPrivateTmpfs(const std::string& mountPoint,
                                                      const std::string& mountOptions,
                                                      const std::vector<std::string>& command,
                                                      const std::string& listing) {
  std::string unshare = findProgram("unshare");
  if (unshare.empty()) return std::nullopt;
  ProcessOptions options;
  options.argv = {unshare,
                  "-rm",
                  "/bin/sh",
                  "-c",
                  "options=$1; mountPoint=$2; listing=$3; shift 3\n"
                  "mount -t tmpfs -o \"$options\" zolvar-test \"$mountPoint\" || exit 97\n"
                  "\"$@\"; status=$?\n"
                  "(cd \"$mountPoint\" && find . | LC_ALL=C sort) > \"$listing\"\n"
                  "exit $status\n",
                  "sh",
                  mountOptions,
                  mountPoint,
                  listing};
  options.argv.insert(options.argv.end(), command.begin(), command.end());
  options.umask = 022;
  ProcessResult result = runProcess(options);
  if (result.exitedWith(97) || (result.exited && result.err.rfind("unshare:", 0) == 0)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace zolvar::test

// Small POSIX helpers of the tool: descriptors, whole writes and reads, and
// the two temporary places a command writes to before it succeeds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const {
    return fd_;
  }
  int release();

 private:
  int fd_ = -1;
};

// Writes all bytes or throws ToolError naming path.
void writeAll(int fd, const void* data, size_t size, const std::string& path);

// Reads exactly size bytes at offset, or throws ToolError naming path
// ("unexpected end of file" when the file is shorter).
void readExactlyAt(int fd, void* data, size_t size, uint64_t offset, const std::string& path);

// fflush(stdout), throwing ToolError when the output could not be written.
void flushStandardOutput();

// The file's size in bytes (fstat).
uint64_t fileSize(int fd, const std::string& path);

// While it lives, the path is removed if SIGINT, SIGTERM or SIGHUP ends the
// tool, so that an interrupted command leaves no temporary files. Files are
// removed before directories.
class RemoveOnSignal {
 public:
  RemoveOnSignal(const std::string& path, bool isDirectory);
  ~RemoveOnSignal();
  RemoveOnSignal(RemoveOnSignal&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
  }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(RemoveOnSignal&&) = delete;

 private:
  int slot_ = -1;
};

// A fresh directory only this process uses (mkdtemp below $TMPDIR or /tmp),
// removed with everything in it when the object goes away.
class PrivateTempDir {
 public:
  PrivateTempDir();
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::string& path() const {
    return path_;
  }
  // The path of a file to be made in the directory.
  std::string file(const std::string& name);

 private:
  std::string path_;
  std::vector<RemoveOnSignal> guards_;
};

// The final output file, written under a temporary name in its own directory
// and renamed into place by commit(), so that a failed command leaves no
// output behind and an existing file is replaced in one step.
class PendingOutput {
 public:
  explicit PendingOutput(const std::string& finalPath);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& temporaryPath() const {
    return temporaryPath_;
  }
  // Gives the file its mode (a launcher's by default) and renames it to the
  // final path.
  void commit(mode_t mode = 0755);

 private:
  std::string finalPath_;
  std::string temporaryPath_;
  std::vector<RemoveOnSignal> guard_;
  bool committed_ = false;
};

// dirname/basename by plain string rules, without touching the file system:
// "a/b" gives "a" and "b", "b" gives "." and "b".
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

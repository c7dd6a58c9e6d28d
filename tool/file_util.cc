/*
 * Wraps POSIX file calls so that failures become ToolErrors naming the path, and manages temporary
 * files that must vanish on failure or interruption. PrivateTempDir and PendingOutput clean up in
 * their destructors, and also register their paths in a fixed table of slots through
 * RemoveOnSignal. The signal handler walks that table, since destructors do not run when a signal
 * ends the process. PendingOutput is used in order: construct, write to temporaryPath(), then
 * commit().
 */
#include "tool/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "tool/tool_error.h"

namespace {

// Once the slots are full, further paths go without signal cleanup and no error is raised.
constexpr int CLEANUP_SLOTS = 16;
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A slot is filled while `used` is false and published by storing true, so
// the handler, which may interrupt the filling at any instant, sees either
// no slot or a complete one.
struct CleanupSlot {
  // A fixed array, because the handler must not allocate or touch a std::string that may be half
  // changed.
  char path[PATH_MAX];
  bool isDirectory;
  std::atomic<bool> used;
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

CleanupSlot cleanupSlots[CLEANUP_SLOTS];
bool cleanupHandlerInstalled = false;

// Restricted to calls that POSIX permits in a signal handler. Files go in the first pass, since
// rmdir only removes an empty directory.
void removeRegisteredPaths(int signal) {
  for (bool directories : {false, true}) {
    for (int i = CLEANUP_SLOTS - 1; i >= 0; --i) {
      CleanupSlot& slot = cleanupSlots[i];
      if (!slot.used.load(std::memory_order_acquire) || slot.isDirectory != directories) continue;
      if (directories) {
        rmdir(slot.path);
      } else {
        unlink(slot.path);
      }
    }
  }
  // End as the signal would have, so the caller sees how the tool stopped.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  // The signal is blocked while its own handler runs, so it stays pending and ends the process
  // with the default action once the handler returns.
  raise(signal);
}

void installCleanupHandler() {
  if (cleanupHandlerInstalled) return;
  cleanupHandlerInstalled = true;
  struct sigaction action = {};
  action.sa_handler = removeRegisteredPaths;
  sigemptyset(&action.sa_mask);
  // Blocks all three signals during the handler, so a second one cannot interrupt the removal
  // halfway on that thread.
  for (int signal : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, signal);
  for (int signal : CLEANUP_SIGNALS) sigaction(signal, &action, nullptr);
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path, bool isDirectory) {
  // slot_ stays -1 for a path too long for the array; the object then guards nothing and its
  // destructor does nothing.
  if (path.size() >= PATH_MAX) return;
  installCleanupHandler();
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    CleanupSlot& slot = cleanupSlots[i];
    if (slot.used.load(std::memory_order_relaxed)) continue;
    memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.isDirectory = isDirectory;
    slot.used.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  // Ends only the registration; removing the path itself is up to the owner.
  if (slot_ >= 0) cleanupSlots[slot_].used.store(false, std::memory_order_release);
}

ToolError osError(const std::string& path, int errnum) {
  return pathError(path, strerror(errnum));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void writeAll(int fd, const void* data, size_t size, const std::string& path) {
  const char* bytes = static_cast<const char*>(data);
  // write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with the
  // remaining 6. EINTR means nothing was written, so the same range is tried again.
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw osError(path, errno);
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void flushStandardOutput() {
  if (fflush(stdout) != 0) throw osError("standard output", errno);
}

void readExactlyAt(int fd, void* data, size_t size, uint64_t offset, const std::string& path) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    // pread leaves the descriptor's own position alone, so calls may come in any order.
    ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw osError(path, errno);
    }
    // Zero bytes means the end of the file; without this check the loop would never finish.
    if (got == 0) throw pathError(path, "unexpected end of file");
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

uint64_t fileSize(int fd, const std::string& path) {
  struct stat status;
  if (fstat(fd, &status) != 0) throw osError(path, errno);
  return static_cast<uint64_t>(status.st_size);
}

PrivateTempDir::PrivateTempDir() {
  const char* base = getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  std::string pattern = std::string(base) + "/zolvar-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw osError(pattern, errno);
  path_ = pattern;
  guards_.emplace_back(path_, true);
}

std::string PrivateTempDir::file(const std::string& name) {
  std::string path = path_ + "/" + name;
  // Registered before the file exists, which leaves no gap once it is created; unlinking a missing
  // path merely fails. The slot stays taken until the directory object is destroyed.
  guards_.emplace_back(path, false);
  return path;
}

PrivateTempDir::~PrivateTempDir() {
  std::error_code ignored;
  // The guards are members and outlive this body, so a signal during the removal still finds the
  // paths registered. The error_code overload reports file system errors without throwing from the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

// Trailing and doubled slashes are dropped: "a/b/" and "a//b" both give "a", while "/b" and "/"
// give "/".
std::string directoryOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "a/b/" gives "b": end drops to 3 and start is 2. For "/" the result is empty.
std::string baseNameOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

PendingOutput::PendingOutput(const std::string& finalPath) : finalPath_(finalPath) {
  // Found now rather than at the rename, after all the work is done.
  struct stat status;
  if (stat(finalPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw pathError(finalPath, "is a directory");
  }
  // "out/app" becomes "out/.app.XXXXXX". Staying in the same directory matters because rename
  // cannot move a file between file systems.
  std::string pattern = directoryOf(finalPath) + "/." + baseNameOf(finalPath) + ".XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw osError(finalPath, errno);
  close(fd);
  temporaryPath_ = pattern;
  guard_.emplace_back(temporaryPath_, false);
}

PendingOutput::~PendingOutput() {
  if (!committed_) unlink(temporaryPath_.c_str());
}

void PendingOutput::commit(mode_t mode) {
  // mkstemp creates the file readable and writable by its owner only, so the mode is set before
  // the rename; the final path then never shows the file with the wrong mode.
  if (chmod(temporaryPath_.c_str(), mode) != 0) throw osError(temporaryPath_, errno);
  if (rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) throw osError(finalPath_, errno);
  // Set only after the rename succeeds, so an earlier throw still lets the destructor delete the
  // temporary file.
  committed_ = true;
  guard_.clear();
}

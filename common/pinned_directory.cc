#include "common/pinned_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's record of getdents64; read directly, so that the removal needs
// no heap (it also runs inside the termination handler).
struct DirectoryRecord {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

constexpr size_t RECORD_BUFFER_SIZE = 2048;
constexpr unsigned char TYPE_UNKNOWN = 0;
constexpr unsigned char TYPE_DIRECTORY = 4;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

long readRecords(int directory, char* buffer, size_t size) {
  return syscall(SYS_getdents64, directory, buffer, size);
}

template <typename Visit>
bool forEachRecord(const char* buffer, long length, Visit visit) {
  for (long at = 0; at < length;) {
    const DirectoryRecord* record = reinterpret_cast<const DirectoryRecord*>(buffer + at);
    at += record->length;
    if (isDotOrDotDot(record->name)) continue;
    if (!visit(record)) return false;
  }
  return true;
}

bool isDirectoryEntry(int directory, const DirectoryRecord* record) {
  if (record->type != TYPE_UNKNOWN) return record->type == TYPE_DIRECTORY;
  struct stat status;
  return fstatat(directory, record->name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

// Appends "/name" to where when it fits; returns the length to cut back to.
size_t appendComponent(char* where, size_t capacity, const char* name) {
  size_t used = strnlen(where, capacity);
  size_t length = strlen(name);
  if (used + 1 + length < capacity) {
    where[used] = '/';
    memcpy(where + used + 1, name, length + 1);
  }
  return used;
}

int removeSubdirectory(int directory, const char* name, char* where, size_t capacity) {
  int inner = openDirectoryAt(directory, name);
  if (inner < 0) {
    // Replaced by something else since it was read: removed as that.
    if (errno == ENOTDIR || errno == ELOOP) return unlinkat(directory, name, 0);
    return -1;
  }
  int result = removeContentsAt(inner, where, capacity);
  int savedErrno = errno;
  close(inner);
  errno = savedErrno;
  if (result != 0) return -1;
  return unlinkat(directory, name, AT_REMOVEDIR);
}

bool removeEntry(int directory, const DirectoryRecord* record, char* where, size_t capacity) {
  size_t keep = appendComponent(where, capacity, record->name);
  int result = isDirectoryEntry(directory, record)
                   ? removeSubdirectory(directory, record->name, where, capacity)
                   : unlinkat(directory, record->name, 0);
  if (result != 0 && errno != ENOENT) return false;
  where[keep] = '\0';
  return true;
}

bool copyComponent(const char* start, size_t length, char* component) {
  if (length == 0 || length > NAME_MAX || (length == 1 && start[0] == '.') ||
      (length == 2 && start[0] == '.' && start[1] == '.')) {
    errno = length > NAME_MAX ? ENAMETOOLONG : EINVAL;
    return false;
  }
  memcpy(component, start, length);
  component[length] = '\0';
  return true;
}

int openParentAt(int top, const char* relativeName, const char** leaf, bool make) {
  int current = fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  const char* start = relativeName;
  for (const char* slash; (slash = strchr(start, '/')) != nullptr; start = slash + 1) {
    const size_t length = static_cast<size_t>(slash - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    char component[NAME_MAX + 1];
    int next = -1;
    if (copyComponent(start, length, component)) {
      next = make ? openOrMakeDirectoryAt(current, component) : openDirectoryAt(current, component);
    }
    int savedErrno = errno;
    close(current);
    errno = savedErrno;
    if (next < 0) return -1;
    current = next;
  }
  char component[NAME_MAX + 1];
  if (!copyComponent(start, strlen(start), component)) {
    int savedErrno = errno;
    close(current);
    errno = savedErrno;
    return -1;
  }
  *leaf = start;
  return current;
}

}  // namespace

int openDirectoryAt(int directory, const char* name) {
  return openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openOrMakeDirectoryAt(int directory, const char* name) {
  int descriptor = openDirectoryAt(directory, name);
  if (descriptor >= 0 || errno != ENOENT) return descriptor;
  if (mkdirat(directory, name, 0700) != 0 && errno != EEXIST) return -1;
  return openDirectoryAt(directory, name);
}

int openEntryParentAt(int top, const char* relativeName, const char** leaf) {
  return openParentAt(top, relativeName, leaf, true);
}

int openExistingEntryParentAt(int top, const char* relativeName, const char** leaf) {
  return openParentAt(top, relativeName, leaf, false);
}

int createFileAt(int directory, const char* name) {
  // Non-blocking only so that a fifo at name cannot hold the run; it changes
  // nothing for a regular file.
  return openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0666);
}

int placeLinkAt(int directory, const char* name, const char* target) {
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode)) {
    unlinkat(directory, name, 0);
  }
  return symlinkat(target, directory, name);
}

bool directoryIsEmpty(int directory) {
  if (lseek(directory, 0, SEEK_SET) != 0) return false;
  char buffer[RECORD_BUFFER_SIZE];
  for (;;) {
    long length = readRecords(directory, buffer, sizeof buffer);
    if (length < 0) return false;
    if (length == 0) return true;
    if (!forEachRecord(buffer, length, [](const DirectoryRecord*) { return false; })) return false;
  }
}

int removeContentsAt(int directory, char* where, size_t capacity) {
  char buffer[RECORD_BUFFER_SIZE];
  // Entries are removed while the directory is read; each round starts again
  // from the beginning until a round finds nothing left.
  for (;;) {
    if (lseek(directory, 0, SEEK_SET) != 0) return -1;
    bool removedAny = false;
    for (;;) {
      long length = readRecords(directory, buffer, sizeof buffer);
      if (length < 0) return errno == ENOENT ? 0 : -1;
      if (length == 0) break;
      bool finished = forEachRecord(buffer, length, [&](const DirectoryRecord* record) {
        if (!removeEntry(directory, record, where, capacity)) return false;
        removedAny = true;
        return true;
      });
      if (!finished) return -1;
    }
    if (!removedAny) return 0;
  }
}

int removeDirectoryIfSame(int parent, const char* name, int directory) {
  struct stat held;
  struct stat named;
  if (fstat(directory, &held) != 0) return -1;
  if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    errno = ESTALE;
    return -1;
  }
  return unlinkat(parent, name, AT_REMOVEDIR);
}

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
// no heap.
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

namespace {

// A directory's identity, to tell whether ".." is still the one the walk
// came down from.
struct Identity {
  dev_t device;
  ino_t inode;
  size_t depth;
};

// Identities of the last levels passed on the way down; above them the walk
// climbs by going down again from the top. Small, so that the walk's stack
// stays small at any depth.
constexpr size_t REMEMBERED_LEVELS = 128;

// An iterative depth-first removal. It holds the top (the caller's) and one
// directory below it, so it needs two descriptors at any depth: an entry
// is opened and read, a subdirectory that is not empty is entered, and an
// emptied directory is left for its parent by "..", checked against the
// identity it had on the way down, or else by a new descent from the top.
struct RemovalWalk {
  int top;
  int current;  // -1: the top itself
  size_t depth;
  Identity remembered[REMEMBERED_LEVELS];
  Identity topIdentity;
  char* where;
  size_t capacity;
  size_t whereBase;
  size_t unrecordedLevels;  // levels whose names did not fit in where
  // Set when the walk gave up what it held for want of descriptors, until
  // it removes something again: a second want then ends it.
  bool starved;
};

int heldDirectory(const RemovalWalk& walk) {
  return walk.current >= 0 ? walk.current : walk.top;
}

bool identify(int directory, size_t depth, Identity* identity) {
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  *identity = {status.st_dev, status.st_ino, depth};
  return true;
}

// The owner of a directory that the program made read-only may still
// empty it: the removal gives the owner's bits back. Nothing else is
// changed; false when that cannot help.
bool giveOwnerAccess(int directory) {
  struct stat status;
  if (fstat(directory, &status) != 0 || status.st_uid != geteuid() ||
      (status.st_mode & S_IRWXU) == S_IRWXU) {
    return false;
  }
  return fchmod(directory, (status.st_mode & 07777) | S_IRWXU) == 0;
}

// unlinkat, retried once after giving the owner access to the directory.
int unlinkForRemoval(int directory, const char* name, int flags) {
  int result = unlinkat(directory, name, flags);
  if (result == 0 || (errno != EACCES && errno != EPERM)) return result;
  int savedErrno = errno;
  if (!giveOwnerAccess(directory)) {
    errno = savedErrno;
    return -1;
  }
  return unlinkat(directory, name, flags);
}

int openForRemoval(int directory, const char* name) {
  int inner = openDirectoryAt(directory, name);
  if (inner >= 0 || errno != EACCES) return inner;
  if (!giveOwnerAccess(directory)) {
    errno = EACCES;
    return -1;
  }
  return openDirectoryAt(directory, name);
}

void recordName(RemovalWalk& walk, const char* name) {
  size_t used = strnlen(walk.where, walk.capacity);
  size_t length = strlen(name);
  if (walk.unrecordedLevels == 0 && used + 1 + length < walk.capacity) {
    walk.where[used] = '/';
    memcpy(walk.where + used + 1, name, length + 1);
  } else {
    ++walk.unrecordedLevels;
  }
}

void forgetName(RemovalWalk& walk) {
  if (walk.unrecordedLevels > 0) {
    --walk.unrecordedLevels;
    return;
  }
  char* slash = strrchr(walk.where + walk.whereBase, '/');
  if (slash != nullptr) *slash = '\0';
}

void releaseCurrent(RemovalWalk& walk) {
  if (walk.current >= 0) close(walk.current);
  walk.current = -1;
}

void restartFromTop(RemovalWalk& walk) {
  releaseCurrent(walk);
  walk.depth = 0;
  walk.where[walk.whereBase] = '\0';
  walk.unrecordedLevels = 0;
}

void enter(RemovalWalk& walk, int inner, const char* name) {
  releaseCurrent(walk);
  walk.current = inner;
  ++walk.depth;
  Identity& slot = walk.remembered[walk.depth % REMEMBERED_LEVELS];
  if (!identify(inner, walk.depth, &slot)) slot.depth = 0;
  recordName(walk, name);
}

// Up one level from an emptied directory: by ".." when that is the
// directory the walk came down through, else from the top again.
void climb(RemovalWalk& walk) {
  size_t above = walk.depth - 1;
  const Identity& expected =
      above == 0 ? walk.topIdentity : walk.remembered[above % REMEMBERED_LEVELS];
  if (expected.depth != above) {
    restartFromTop(walk);
    return;
  }
  int parent = openat(walk.current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  Identity found;
  bool same = parent >= 0 && identify(parent, above, &found) && found.device == expected.device &&
              found.inode == expected.inode;
  if (!same) {
    if (parent >= 0) close(parent);
    restartFromTop(walk);
    return;
  }
  releaseCurrent(walk);
  if (above == 0) {
    close(parent);
  } else {
    walk.current = parent;
  }
  walk.depth = above;
  forgetName(walk);
}

// Appends "/name" of a failed entry to where, as far as it fits.
int failAt(RemovalWalk& walk, const char* name) {
  int savedErrno = errno;
  recordName(walk, name);
  releaseCurrent(walk);
  errno = savedErrno;
  return -1;
}

bool descriptorsRanOut() {
  return errno == EMFILE || errno == ENFILE;
}

enum class Step { Removed, Entered, Restarted, Failed };

// One directory entry: a non-directory is unlinked, an empty directory is
// removed, any other directory is entered.
Step removeOrEnter(RemovalWalk& walk, const DirectoryRecord* record) {
  int directory = heldDirectory(walk);
  if (!isDirectoryEntry(directory, record)) {
    if (unlinkForRemoval(directory, record->name, 0) == 0 || errno == ENOENT) return Step::Removed;
    // Replaced by a directory since it was read: taken as that below.
    if (errno != EISDIR) return Step::Failed;
  }
  if (unlinkForRemoval(directory, record->name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
    return Step::Removed;
  }
  if (errno == ENOTDIR) {
    return unlinkForRemoval(directory, record->name, 0) == 0 || errno == ENOENT ? Step::Removed
                                                                                : Step::Failed;
  }
  if (errno != ENOTEMPTY && errno != EEXIST) return Step::Failed;
  int inner = openForRemoval(directory, record->name);
  if (inner >= 0) {
    enter(walk, inner, record->name);
    return Step::Entered;
  }
  if (errno == ENOENT) return Step::Removed;
  if (errno == ENOTDIR || errno == ELOOP) {
    return unlinkForRemoval(directory, record->name, 0) == 0 || errno == ENOENT ? Step::Removed
                                                                                : Step::Failed;
  }
  // What is held goes, and the walk goes on from the top with what is left.
  if (descriptorsRanOut() && walk.current >= 0 && !walk.starved) {
    walk.starved = true;
    restartFromTop(walk);
    return Step::Restarted;
  }
  return Step::Failed;
}

// Reads the held directory once through. Failed leaves the entry's name in
// where; *removedAny tells whether another pass may find more.
Step passOverHeldDirectory(RemovalWalk& walk, char* buffer, bool* removedAny, bool* ended) {
  *ended = false;
  int directory = heldDirectory(walk);
  if (lseek(directory, 0, SEEK_SET) != 0) return Step::Failed;
  for (;;) {
    long length = readRecords(directory, buffer, RECORD_BUFFER_SIZE);
    if (length < 0) {
      // Removed meanwhile: nothing is left in it.
      if (errno != ENOENT) return Step::Failed;
      *ended = true;
      return Step::Removed;
    }
    if (length == 0) {
      *ended = true;
      return Step::Removed;
    }
    Step step = Step::Removed;
    const char* failed = nullptr;
    forEachRecord(buffer, length, [&](const DirectoryRecord* record) {
      step = removeOrEnter(walk, record);
      if (step == Step::Removed) {
        *removedAny = true;
        walk.starved = false;
        return true;
      }
      if (step == Step::Failed) failed = record->name;
      return false;
    });
    if (failed != nullptr) {
      failAt(walk, failed);
      return Step::Failed;
    }
    if (step != Step::Removed) return step;
  }
}

}  // namespace

int removeContentsAt(int directory, char* where, size_t capacity) {
  RemovalWalk walk;
  walk.top = directory;
  walk.current = -1;
  walk.depth = 0;
  walk.where = where;
  walk.capacity = capacity;
  walk.whereBase = strnlen(where, capacity);
  walk.unrecordedLevels = 0;
  walk.starved = false;
  for (Identity& slot : walk.remembered) slot.depth = 0;
  if (!identify(directory, 0, &walk.topIdentity)) return -1;
  char buffer[RECORD_BUFFER_SIZE];
  // Entries are removed while the directory is read; a directory is read
  // again from its beginning until a pass finds nothing left in it.
  for (;;) {
    bool removedAny = false;
    bool ended = false;
    Step step = passOverHeldDirectory(walk, buffer, &removedAny, &ended);
    if (step == Step::Failed) {
      int savedErrno = errno;
      releaseCurrent(walk);
      errno = savedErrno;
      return -1;
    }
    if (!ended || removedAny) continue;
    if (walk.depth == 0) return 0;
    climb(walk);
  }
}

bool isStillNamedAt(int parent, const char* name, int directory) {
  struct stat held;
  struct stat named;
  return fstat(directory, &held) == 0 && fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int removeDirectoryIfSame(int parent, const char* name, int directory) {
  // A failed status call sets errno; a name that leads elsewhere leaves it 0.
  errno = 0;
  if (!isStillNamedAt(parent, name, directory)) {
    if (errno == 0) errno = ESTALE;
    return -1;
  }
  return unlinkat(parent, name, AT_REMOVEDIR);
}

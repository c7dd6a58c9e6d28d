#include "launcher/target_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/launcher_state.h"
#include "common/message_text.h"
#include "common/pinned_directory.h"
#include "common/run_end.h"
#include "launcher/run_tree.h"

namespace {

constexpr int LINKS_FOLLOWED_MAX = 40;

const char* const NOT_PRIVATE = "is not a private directory of yours";

// The real path of the deepest directory on the way that existed when the
// path was trusted (launcherState.targetParentFd), for the messages about
// what is found below it later.
char trustedParentPath[PATH_BUFFER_SIZE];

// "<opening><path><separator><why>."
[[noreturn]] void refuse(const char* opening, const char* path, const char* separator,
                         const char* why) {
  char line[MESSAGE_SIZE] = "";
  const char* parts[] = {opening, path, separator, why, "."};
  for (const char* part : parts) appendCut(line, sizeof line, part);
  endRun(MessageStream::Error, line, 2);
}

[[noreturn]] void distrust(const char* directory, const char* why) {
  refuse("Error, couldn't trust '", directory, "': ", why);
}

[[noreturn]] void refuseTarget(const char* what) {
  refuse("Error, target directory '", launcherState.targetDirectory, "' ", what);
}

bool ownedByRootOrUser(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == getuid();
}

void judgeDirectory(const struct stat& status, const char* path) {
  if (!ownedByRootOrUser(status)) distrust(path, "it belongs to another user");
  if ((status.st_mode & S_ISVTX) != 0) return;
  if ((status.st_mode & S_IWOTH) != 0)
    distrust(path, "others may write to it and it is not sticky");
  if ((status.st_mode & S_IWGRP) != 0) {
    distrust(path, "its group may write to it and it is not sticky");
  }
}

// The status of what an O_PATH descriptor holds (a link itself, for one
// opened with O_NOFOLLOW). fstat takes such descriptors only from Linux 3.6.
int statHeld(int descriptor, struct stat* status) {
  return fstatat(descriptor, "", status, AT_EMPTY_PATH);
}

// The walk to the target: `held` is the directory reached so far, `resolved`
// its real path (for messages), `pending` what is still to be walked.
struct Walk {
  int held = -1;
  char resolved[PATH_BUFFER_SIZE];
  char pending[PATH_BUFFER_SIZE];
  int linksFollowed = 0;
};

void holdDirectory(Walk& walk, int descriptor, const struct stat& status) {
  judgeDirectory(status, walk.resolved);
  if (walk.held >= 0) close(walk.held);
  walk.held = descriptor;
}

void statAndHoldDirectory(Walk& walk, int descriptor) {
  struct stat status;
  if (statHeld(descriptor, &status) != 0) distrust(walk.resolved, strerror(errno));
  holdDirectory(walk, descriptor, status);
}

void holdRoot(Walk& walk) {
  copyBounded(walk.resolved, "/", sizeof walk.resolved);
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) distrust("/", strerror(errno));
  statAndHoldDirectory(walk, root);
}

void appendResolved(char* resolved, const char* name) {
  if (strcmp(resolved, "/") != 0) appendBounded(resolved, "/", PATH_BUFFER_SIZE);
  appendBounded(resolved, name, PATH_BUFFER_SIZE);
}

void cutResolved(char* resolved) {
  char* slash = strrchr(resolved, '/');
  if (slash == resolved) slash[1] = '\0';
  if (slash != nullptr && slash != resolved) *slash = '\0';
}

// Takes the first component off `pending` into `name`; false when none is
// left. *last tells whether only slashes follow it.
bool takeComponent(Walk& walk, char* name, bool* last) {
  char* start = walk.pending;
  while (*start == '/') ++start;
  if (*start == '\0') return false;
  size_t length = strcspn(start, "/");
  if (length > NAME_MAX) {
    appendResolved(walk.resolved, "");
    distrust(walk.resolved, strerror(ENAMETOOLONG));
  }
  memcpy(name, start, length);
  name[length] = '\0';
  char* rest = start + length;
  memmove(walk.pending, rest, strlen(rest) + 1);
  *last = walk.pending[strspn(walk.pending, "/")] == '\0';
  return true;
}

void followLink(Walk& walk, const char* name) {
  char text[PATH_BUFFER_SIZE];
  if (++walk.linksFollowed > LINKS_FOLLOWED_MAX) distrust(walk.resolved, strerror(ELOOP));
  ssize_t length = readlinkat(walk.held, name, text, sizeof text - 1);
  if (length < 0) distrust(walk.resolved, strerror(errno));
  text[length] = '\0';
  appendBounded(text, "/", sizeof text);
  appendBounded(text, walk.pending, sizeof text);
  copyBounded(walk.pending, text, sizeof walk.pending);
  cutResolved(walk.resolved);
  if (text[0] == '/') holdRoot(walk);
}

// Takes the existing directory `leaf` in `parent` as the target: a real,
// private, empty directory of the real user that no other run holds.
bool takeExistingTarget(int parent, const char* leaf) {
  int target = openDirectoryAt(parent, leaf);
  if (target < 0) {
    if (errno == ENOENT) return false;
    refuseTarget(NOT_PRIVATE);
  }
  struct stat status;
  if (fstat(target, &status) != 0 || status.st_uid != getuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuseTarget(NOT_PRIVATE);
  }
  // A file system without locks still gets the other checks.
  if (flock(target, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    refuseTarget("is in use by another run");
  }
  if (!directoryIsEmpty(target)) refuseTarget("is not empty");
  launcherState.targetFd = target;
  launcherState.targetDirectoryOwned = true;
  return true;
}

void keepWalkFor(const Walk& walk, const char* remainder) {
  char* kept = launcherState.targetRemainder;
  copyBounded(kept, remainder, PATH_BUFFER_SIZE);
  for (size_t length = strlen(kept); length > 0 && kept[length - 1] == '/'; --length) {
    kept[length - 1] = '\0';
  }
  launcherState.targetParentFd = walk.held;
  copyBounded(trustedParentPath, walk.resolved, sizeof trustedParentPath);
}

bool isDotOrDotDot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The directory `name` in `parent` (at `path`), made with mode 0700 first
// when it is missing and `make` is set. Whatever is there, made by this run
// or found, perhaps made by someone else after the path was trusted, is
// judged on its descriptor as the ancestors were. -1 with ENOENT when it is
// missing and not to be made, or when it cannot be made; a directory that
// fails the judgement ends the run.
int openDirectoryOnTheWay(int parent, const char* name, const char* path, bool make) {
  int directory = openDirectoryAt(parent, name);
  if (directory < 0 && errno == ENOENT) {
    if (!make) return -1;
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    directory = openDirectoryAt(parent, name);
  }
  if (directory < 0) {
    if (errno == ENOENT) return -1;
    distrust(path, strerror(errno));
  }
  struct stat status;
  if (fstat(directory, &status) != 0) distrust(path, strerror(errno));
  judgeDirectory(status, path);
  return directory;
}

}  // namespace

void requireAbsoluteTarget() {
  if (launcherState.targetDirectory[0] != '/') refuseTarget("is not an absolute path");
}

void trustTargetPath() {
  Walk walk;
  copyBounded(walk.pending, launcherState.targetDirectory, sizeof walk.pending);
  holdRoot(walk);
  char name[NAME_MAX + 1];
  bool last = false;
  while (takeComponent(walk, name, &last)) {
    if (last) {
      if (isDotOrDotDot(name)) refuseTarget(NOT_PRIVATE);
      keepWalkFor(walk, name);
      return;
    }
    if (strcmp(name, ".") == 0) continue;
    if (strcmp(name, "..") == 0) {
      cutResolved(walk.resolved);
      int up = openat(walk.held, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) distrust(walk.resolved, strerror(errno));
      statAndHoldDirectory(walk, up);
      continue;
    }
    int next = openat(walk.held, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // Everything from here on is the run's to make.
      char remainder[PATH_BUFFER_SIZE];
      copyBounded(remainder, name, sizeof remainder);
      appendBounded(remainder, walk.pending, sizeof remainder);
      keepWalkFor(walk, remainder);
      return;
    }
    appendResolved(walk.resolved, name);
    if (next < 0) distrust(walk.resolved, strerror(errno));
    struct stat status;
    if (statHeld(next, &status) != 0) distrust(walk.resolved, strerror(errno));
    if (S_ISLNK(status.st_mode)) {
      // Someone else's link could be pointed elsewhere after the check.
      if (!ownedByRootOrUser(status)) distrust(walk.resolved, "it belongs to another user");
      close(next);
      followLink(walk, name);
    } else if (S_ISDIR(status.st_mode)) {
      holdDirectory(walk, next, status);
    } else {
      distrust(walk.resolved, strerror(ENOTDIR));
    }
  }
  refuseTarget(NOT_PRIVATE);
}

void takeTargetIfThere() {
  const char* leaf = launcherState.targetRemainder;
  if (strchr(leaf, '/') == nullptr) takeExistingTarget(launcherState.targetParentFd, leaf);
}

int openTargetParent(bool make, const char** leaf) {
  char path[PATH_BUFFER_SIZE];
  copyBounded(path, trustedParentPath, sizeof path);
  int directory = fcntl(launcherState.targetParentFd, F_DUPFD_CLOEXEC, 0);
  const char* start = launcherState.targetRemainder;
  for (const char* slash; directory >= 0 && (slash = strchr(start, '/')) != nullptr;
       start = slash + 1) {
    const size_t length = static_cast<size_t>(slash - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    char name[NAME_MAX + 1];
    if (length > NAME_MAX) {
      close(directory);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, start, length);
    name[length] = '\0';
    appendResolved(path, name);
    int next = openDirectoryOnTheWay(directory, name, path, make);
    int savedErrno = errno;
    close(directory);
    errno = savedErrno;
    directory = next;
  }
  *leaf = start;
  return directory;
}

bool ensureTargetDirectory() {
  if (launcherState.targetDirectoryOwned) return true;
  // A request that came while nothing existed yet (the first decode, say)
  // must find nothing to remove, not the directory about to be made.
  actOnPendingRequests();
  const char* leaf;
  int directory = openTargetParent(true, &leaf);
  if (directory < 0) return false;
  char* remainder = launcherState.targetRemainder;
  memmove(remainder, leaf, strlen(leaf) + 1);
  close(launcherState.targetParentFd);
  launcherState.targetParentFd = directory;
  if (mkdirat(directory, remainder, 0700) != 0) {
    if (errno != EEXIST) return false;
    return takeExistingTarget(directory, remainder);
  }
  int target = openDirectoryAt(directory, remainder);
  if (target < 0) return false;
  if (flock(target, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    refuseTarget("is in use by another run");
  }
  launcherState.targetFd = target;
  launcherState.targetDirectoryOwned = true;
  return true;
}

void holdMadeTargetDirectory(const char* path, const char* leaf, int parentFd, int fd) {
  copyBounded(launcherState.targetDirectory, path, PATH_BUFFER_SIZE);
  copyBounded(launcherState.targetRemainder, leaf, PATH_BUFFER_SIZE);
  launcherState.targetParentFd = parentFd;
  launcherState.targetFd = fd;
  launcherState.targetDirectoryOwned = true;
}

void useUnownedTargetDirectory(const char* path) {
  launcherState.targetDirectoryOwned = false;
  copyBounded(launcherState.targetDirectory, path, PATH_BUFFER_SIZE);
}

void forgetTargetDirectory() {
  if (launcherState.targetDirectoryOwned) close(launcherState.targetFd);
  launcherState.targetDirectoryOwned = false;
  if (launcherState.targetParentFd > 0) close(launcherState.targetParentFd);
  launcherState.targetParentFd = 0;
}

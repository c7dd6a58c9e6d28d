#include "launcher/cached_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/message_text.h"
#include "common/pinned_directory.h"
#include "common/run_end.h"
#include "common/write_fully.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "launcher/entry_extraction.h"
#include "launcher/target_directory.h"
#include "launcher/whole_check.h"
#include "naming/cache_layout.h"
#include "naming/random_token.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"

namespace {

constexpr int SIBLING_NAME_ATTEMPTS = 16;
// Only a prune (until it has moved the directory aside) and a listing hold
// a published directory exclusively, each for a moment; a lock held longer
// is someone else's doing, and no start waits on it for good.
constexpr long LOCK_WAIT_MILLISECONDS = 3000;
constexpr long LOCK_POLL_MILLISECONDS = 10;
// The marker's time says when the directory was last used, for `zolvar
// cache prune`; refreshing it once a day is enough for that.
constexpr time_t LAST_USE_RESOLUTION = 86400;

struct CacheState {
  char published[PATH_BUFFER_SIZE];
  char parent[PATH_BUFFER_SIZE];
  const char* leaf;  // within published
  // The application's name: the leaf without "-<key>".
  size_t applicationLength;
  char siblingLeaf[PATH_BUFFER_SIZE];
  char sibling[PATH_BUFFER_SIZE];
  int parentFd;
  // The directory this run holds locked: its sibling, then the published one.
  int lockedFd;
};

// Zero at start, like launcherState, so that it takes no room in the file;
// the descriptors are set to none when the directory is named.
CacheState cache;

bool isPrivateDirectoryOfUser(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void refreshLastUse(int directory) {
  struct stat marker;
  struct timespec now;
  if (fstatat(directory, CACHE_MARKER_NAME, &marker, AT_SYMLINK_NOFOLLOW) != 0) return;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - marker.st_mtim.tv_sec < LAST_USE_RESOLUTION) return;
  utimensat(directory, CACHE_MARKER_NAME, nullptr, AT_SYMLINK_NOFOLLOW);
}

// The program is the first entry, as in the stream.
void nameProgramInPublished() {
  ManifestCursor cursor = openManifest();
  ManifestEntry entry;
  if (!nextManifestEntry(&cursor, &entry)) dieUndecodable();
  char name[ENTRY_NAME_SIZE];
  copyManifestName(entry, name);
  nameProgram(cache.published, name);
}

void splitPublishedPath() {
  copyBounded(cache.parent, cache.published, PATH_BUFFER_SIZE);
  char* slash = strrchr(cache.parent, '/');
  if (slash == nullptr) {
    copyBounded(cache.parent, ".", PATH_BUFFER_SIZE);
    cache.leaf = cache.published;
    return;
  }
  cache.leaf = cache.published + (slash - cache.parent) + 1;
  if (slash == cache.parent) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
}

void composeSiblingPath(const char* siblingLeaf, char* path) {
  copyBounded(path, cache.parent, PATH_BUFFER_SIZE);
  if (strcmp(cache.parent, "/") != 0) appendBounded(path, "/", PATH_BUFFER_SIZE);
  appendBounded(path, siblingLeaf, PATH_BUFFER_SIZE);
}

bool openParent(bool make) {
  if (cache.parentFd >= 0) return true;
  const char* leaf;
  int parent = openTargetParent(make, &leaf);
  if (parent < 0) return false;
  // The siblings are listed from it, so it is opened for reading, not only
  // held as the trusted way there may be.
  cache.parentFd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(parent);
  return cache.parentFd >= 0;
}

int openInParent(const char* name) {
  return openDirectoryAt(cache.parentFd, name);
}

size_t markerSize() {
  return cacheMarkerSize(cache.applicationLength);
}

[[noreturn]] void dieLockedByOthers() {
  char line[MESSAGE_SIZE] = "Error, couldn't lock '";
  appendCut(line, sizeof line, cache.published);
  appendCut(line, sizeof line, "': another process holds it.");
  endRun(MessageStream::Error, line, 2);
}

// Takes a shared lock on the published directory open at descriptor. False
// when the name meanwhile stopped leading to it: a prune moved it aside to
// remove it. A lock that stays taken ends the run.
bool lockPublished(int descriptor) {
  for (long waited = 0;; waited += LOCK_POLL_MILLISECONDS) {
    // A file system without locks still gets the other checks.
    if (flock(descriptor, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    if (!isStillNamedAt(cache.parentFd, cache.leaf, descriptor)) return false;
    if (waited >= LOCK_WAIT_MILLISECONDS) dieLockedByOthers();
    struct timespec pause = {0, LOCK_POLL_MILLISECONDS * 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Removes the directory open at descriptor, which is name in the parent.
void removeSiblingTree(const char* name, int descriptor) {
  char where[PATH_BUFFER_SIZE];
  composeSiblingPath(name, where);
  if (removeContentsAt(descriptor, where, PATH_BUFFER_SIZE) == 0) {
    removeDirectoryIfSame(cache.parentFd, name, descriptor);
  }
}

bool isSiblingOfThisDirectory(const char* name) {
  size_t leafLength = strlen(cache.leaf);
  size_t length = strlen(name);
  return length == leafLength + 1 + RANDOM_TOKEN_LENGTH &&
         strncmp(name, cache.leaf, leafLength) == 0 && isCacheSiblingName(name, length);
}

// Removes the sibling at name when it is the user's and no run holds it.
void removeIfAbandoned(const char* name) {
  int descriptor = openInParent(name);
  if (descriptor < 0) return;
  if (isPrivateDirectoryOfUser(descriptor) && flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
    removeSiblingTree(name, descriptor);
  }
  close(descriptor);
}

// Siblings of this directory that runs left half-made when they died, and
// published directories that a repair moved aside once nobody uses them.
void removeAbandonedSiblings() {
  int listing = fcntl(cache.parentFd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* directory = fdopendir(listing);
  if (directory == nullptr) {
    close(listing);
    return;
  }
  while (struct dirent* entry = readdir(directory)) {
    if (isSiblingOfThisDirectory(entry->d_name)) removeIfAbandoned(entry->d_name);
  }
  closedir(directory);
}

// A sibling is locked only once it is made, so another run's cleanup may
// take it in between and remove it; the run then draws another name. No
// lock is ever waited for here.
void makeLockedSibling() {
  for (int attempt = 0; attempt < SIBLING_NAME_ATTEMPTS; ++attempt) {
    char token[RANDOM_TOKEN_LENGTH + 1];
    drawRandomToken(token);
    copyBounded(cache.siblingLeaf, cache.leaf, PATH_BUFFER_SIZE);
    appendBounded(cache.siblingLeaf, ".", PATH_BUFFER_SIZE);
    appendBounded(cache.siblingLeaf, token, PATH_BUFFER_SIZE);
    composeSiblingPath(cache.siblingLeaf, cache.sibling);
    if (mkdirat(cache.parentFd, cache.siblingLeaf, 0700) != 0) {
      if (errno != EEXIST) dieCannotWritePath(cache.sibling);
      continue;
    }
    int descriptor = openInParent(cache.siblingLeaf);
    if (descriptor < 0) continue;
    // A file system without locks still gets a sibling.
    bool locked = flock(descriptor, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && isStillNamedAt(cache.parentFd, cache.siblingLeaf, descriptor)) {
      cache.lockedFd = descriptor;
      return;
    }
    close(descriptor);
  }
  dieCannotWritePath(cache.sibling);
}

void writeMarker() {
  char text[CACHE_MARKER_CAPACITY];
  size_t size = composeCacheMarker(text, zolvarCacheKey, cache.leaf, cache.applicationLength);
  int descriptor = openat(cache.lockedFd, CACHE_MARKER_NAME,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = descriptor >= 0 && write(descriptor, text, size) == static_cast<ssize_t>(size);
  if (descriptor >= 0 && close(descriptor) != 0) written = false;
  if (!written) {
    char path[PATH_BUFFER_SIZE];
    copyBounded(path, cache.sibling, PATH_BUFFER_SIZE);
    appendBounded(path, "/", PATH_BUFFER_SIZE);
    appendBounded(path, CACHE_MARKER_NAME, PATH_BUFFER_SIZE);
    dieCannotWritePath(path);
  }
}

// The manifest as later starts read it. Only a speed-up: a copy that could
// not be written is removed, and those starts decode the manifest instead.
void writeManifestCopy() {
  const unsigned char* bytes;
  size_t length;
  if (!decodedPayloadManifest(&bytes, &length)) return;
  int descriptor = openat(cache.lockedFd, CACHE_MANIFEST_NAME,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  bool written = writeFully(descriptor, bytes, length, 0);
  if (close(descriptor) != 0) written = false;
  if (!written) unlinkat(cache.lockedFd, CACHE_MANIFEST_NAME, 0);
}

// Reads the manifest from the copy beside the published directory's tree
// when it is the payload's own.
void takeManifestCopyAt(int directory) {
  int descriptor = openat(directory, CACHE_MANIFEST_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  takeManifestCopy(descriptor);
  close(descriptor);
}

// From here on nothing removes the directory: it is no longer this run's.
void runFromPublished() {
  useUnownedTargetDirectory(cache.published);
  flock(cache.lockedFd, LOCK_SH);
  nameProgramInPublished();
}

// Another run published first: its directory, if whole, is the one to use.
bool adoptPublished() {
  int descriptor = openInParent(cache.leaf);
  if (descriptor < 0) return false;
  if (!isPrivateDirectoryOfUser(descriptor) || !lockPublished(descriptor) ||
      !holdsEveryEntry(descriptor, markerSize())) {
    close(descriptor);
    return false;
  }
  removeSiblingTree(cache.siblingLeaf, cache.lockedFd);
  close(cache.lockedFd);
  cache.lockedFd = descriptor;
  runFromPublished();
  return true;
}

// The damaged directory now sits at the sibling's name; runs still using it
// hold it, and a later run removes it once they have ended.
void removeReplacedDirectory() {
  removeIfAbandoned(cache.siblingLeaf);
}

}  // namespace

bool isCachedLauncher() {
  return zolvarCacheKey[0] != '\0';
}

void nameCachedDirectory() {
  cache.parentFd = -1;
  cache.lockedFd = -1;
  appendBounded(launcherState.targetDirectory, "-", PATH_BUFFER_SIZE);
  appendBounded(launcherState.targetDirectory, zolvarCacheKey, PATH_BUFFER_SIZE);
  copyBounded(cache.published, launcherState.targetDirectory, PATH_BUFFER_SIZE);
  splitPublishedPath();
  cache.applicationLength = strlen(cache.leaf) - 1 - CACHE_KEY_LENGTH;
}

namespace {

// The published directory, private to the user and locked; -1 when there
// is none.
int openPublished() {
  if (!openParent(false)) return -1;
  int descriptor = openInParent(cache.leaf);
  if (descriptor < 0) {
    if (errno == ENOENT) return -1;
    dieCannotWritePath(cache.published);
  }
  if (!isPrivateDirectoryOfUser(descriptor)) dieCannotWritePath(cache.published);
  if (lockPublished(descriptor)) return descriptor;
  close(descriptor);
  return -1;
}

}  // namespace

bool usePublishedDirectory() {
  int descriptor = openPublished();
  if (descriptor < 0) {
    abandonEarlyCheck();
    return false;
  }
  takeManifestCopyAt(descriptor);
  if (!holdsEveryEntry(descriptor, markerSize())) {
    // The unpack that follows reads the payload's own manifest.
    forgetManifestCopy();
    close(descriptor);
    return false;
  }
  cache.lockedFd = descriptor;
  nameProgramInPublished();
  return true;
}

void tidyBesideThePublishedDirectory() {
  refreshLastUse(cache.lockedFd);
  // A copy that a repair replaced while a run held it is left to later runs;
  // most of them start from the published directory, so they look too.
  removeAbandonedSiblings();
}

void beginPrivateSibling() {
  if (!openParent(true)) dieCannotWritePath(cache.published);
  removeAbandonedSiblings();
  makeLockedSibling();
  holdMadeTargetDirectory(cache.sibling, cache.siblingLeaf, cache.parentFd, cache.lockedFd);
}

void publishPrivateSibling() {
  writeManifestCopy();
  writeMarker();
  if (renameat(cache.parentFd, cache.siblingLeaf, cache.parentFd, cache.leaf) == 0) {
    runFromPublished();
    return;
  }
  if (errno != EEXIST && errno != ENOTEMPTY) dieCannotWritePath(cache.published);
  if (adoptPublished()) return;
  if (syscall(SYS_renameat2, cache.parentFd, cache.siblingLeaf, cache.parentFd, cache.leaf,
              RENAME_EXCHANGE) != 0) {
    dieCannotWritePath(cache.published);
  }
  runFromPublished();
  removeReplacedDirectory();
}

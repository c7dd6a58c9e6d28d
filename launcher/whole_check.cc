#include "launcher/whole_check.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/pinned_directory.h"
#include "common/thread_budget.h"
#include "format/payload_format.h"
#include "launcher/worker_threads.h"
#include "naming/cache_layout.h"
#include "payload/payload_blob.h"

namespace {

// Entries one thread checks between two looks at the shared progress: a
// late thread takes only what is left, so none waits on a slow start.
constexpr uint32_t CHUNK_ENTRIES = 32;
constexpr int MAX_CHUNKS = 256;
// Below this many entries per thread, starting one costs more than it
// saves: a new thread may wait a few hundred microseconds for a processor.
constexpr uint32_t ENTRIES_PER_THREAD = 96;
constexpr size_t CHECK_STACK_NEED = 64 << 10;

struct WholeCheck {
  int directory;
  ManifestCursor chunks[MAX_CHUNKS];
  int chunkCount;
  int nextChunk;  // atomic
  int damaged;    // atomic
};

WholeCheck check;

// A name of ENTRY_NAME_SIZE - 1 bytes has at most this many directories.
constexpr int MAX_DIRECTORY_DEPTH = ENTRY_NAME_SIZE / 2;

// The directories above the entry being checked, each opened in the one
// above it without following a link, so that a link where the payload has a
// directory is found, not followed. One thread's own; consecutive entries of
// one directory share what is open.
struct HeldDirectories {
  int top;
  // The names of the directories held, each followed by its '/'.
  char path[ENTRY_NAME_SIZE];
  int depth;
  size_t end[MAX_DIRECTORY_DEPTH];  // the length of path up to level i
  int fd[MAX_DIRECTORY_DEPTH];      // -1: an empty or "." component
};

int innermost(const HeldDirectories& held) {
  for (int level = held.depth - 1; level >= 0; --level) {
    if (held.fd[level] >= 0) return held.fd[level];
  }
  return held.top;
}

void releaseTo(HeldDirectories& held, int depth) {
  for (; held.depth > depth; --held.depth) {
    if (held.fd[held.depth - 1] >= 0) close(held.fd[held.depth - 1]);
  }
}

// Holds the directories of name[0, parentLength), which ends with a '/',
// keeping those already held; false when one is not a real directory.
bool holdParent(HeldDirectories& held, const char* name, size_t parentLength) {
  size_t common = 0;
  size_t heldLength = held.depth > 0 ? held.end[held.depth - 1] : 0;
  while (common < heldLength && common < parentLength && held.path[common] == name[common]) {
    ++common;
  }
  int keep = 0;
  while (keep < held.depth && held.end[keep] <= common) ++keep;
  releaseTo(held, keep);
  for (size_t at = keep > 0 ? held.end[keep - 1] : 0; at < parentLength;) {
    const char* slash = static_cast<const char*>(memchr(name + at, '/', parentLength - at));
    size_t length = static_cast<size_t>(slash - (name + at));
    int fd = -1;
    if (length > NAME_MAX) return false;
    if (length != 0 && !(length == 1 && name[at] == '.')) {
      char component[NAME_MAX + 1];
      memcpy(component, name + at, length);
      component[length] = '\0';
      fd = openDirectoryAt(innermost(held), component);
      if (fd < 0) return false;
    }
    memcpy(held.path + at, name + at, length + 1);
    at += length + 1;
    held.end[held.depth] = at;
    held.fd[held.depth] = fd;
    ++held.depth;
  }
  return true;
}

bool entryIsWhole(HeldDirectories& held, const ManifestEntry& entry) {
  char name[ENTRY_NAME_SIZE];
  if (!copyEntryName(entry, name)) return false;
  const char* lastSlash = strrchr(name, '/');
  size_t parentLength = lastSlash == nullptr ? 0 : static_cast<size_t>(lastSlash - name) + 1;
  if (!holdParent(held, name, parentLength)) return false;
  struct stat status;
  if (fstatat(innermost(held), name + parentLength, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (static_cast<uint64_t>(status.st_size) != entry.size) return false;
  if ((entry.flags & ENTRY_FLAG_SYMLINK) != 0) return S_ISLNK(status.st_mode);
  if (!S_ISREG(status.st_mode)) return false;
  return (entry.flags & ENTRY_FLAG_EXECUTABLE) == 0 || (status.st_mode & S_IXUSR) != 0;
}

bool markerIsWhole(int directory, size_t markerSize) {
  struct stat marker;
  return fstatat(directory, CACHE_MARKER_NAME, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(marker.st_mode) && marker.st_size == static_cast<off_t>(markerSize);
}

// Checks every name before any thread starts, so that a bad manifest ends
// the run from the main thread, and cuts the manifest into chunks; returns
// the number of entries.
uint32_t cutManifestIntoChunks() {
  ManifestCursor cursor = openManifest();
  uint32_t entries = cursor.entriesLeft;
  uint32_t chunkEntries = CHUNK_ENTRIES;
  while (cursor.entriesLeft / chunkEntries >= MAX_CHUNKS) chunkEntries *= 2;
  check.chunkCount = 0;
  ManifestEntry entry;
  char name[ENTRY_NAME_SIZE];
  for (uint32_t index = 0;; ++index) {
    if (index % chunkEntries == 0 && cursor.entriesLeft != 0) {
      ManifestCursor& chunk = check.chunks[check.chunkCount++];
      chunk = cursor;
      chunk.entriesLeft = cursor.entriesLeft < chunkEntries ? cursor.entriesLeft : chunkEntries;
    }
    if (!nextManifestEntry(&cursor, &entry)) break;
    copyManifestName(entry, name);
  }
  if (cursor.entriesLeft != 0) dieUndecodable();
  return entries;
}

void checkChunksHolding(HeldDirectories& held) {
  for (;;) {
    int taken = __atomic_fetch_add(&check.nextChunk, 1, __ATOMIC_RELAXED);
    if (taken >= check.chunkCount) return;
    ManifestCursor cursor = check.chunks[taken];
    ManifestEntry entry;
    while (nextManifestEntry(&cursor, &entry)) {
      if (__atomic_load_n(&check.damaged, __ATOMIC_RELAXED) != 0) return;
      if (!entryIsWhole(held, entry)) {
        __atomic_store_n(&check.damaged, 1, __ATOMIC_RELAXED);
        return;
      }
    }
  }
}

void checkChunks() {
  HeldDirectories held;
  held.top = check.directory;
  held.depth = 0;
  checkChunksHolding(held);
  releaseTo(held, 0);
}

void* runChecker(void*) {
  checkChunks();
  return nullptr;
}

int helperThreadCount(uint32_t entries) {
  int wanted = static_cast<int>(entries / ENTRIES_PER_THREAD) - 1;
  if (wanted < 1) return 0;
  int budget = threadBudget() - 1;
  if (budget < wanted) wanted = budget;
  if (wanted < 1) return 0;
  int idle = idleProcessors();
  return idle < wanted ? idle : wanted;
}

// A helper that cannot be started leaves its share to the others.
void startHelpers(ThreadGroup* helpers, int wanted) {
  for (int i = 0; i < wanted; ++i) {
    if (!startGroupThread(helpers, CHECK_STACK_NEED, runChecker, nullptr)) return;
  }
}

}  // namespace

void copyManifestName(const ManifestEntry& entry, char* buffer) {
  if (!copyEntryName(entry, buffer)) dieUndecodable();
  if (entryNameLeavesDirectory(buffer, entry.nameLength) || buffer[0] == '/') dieUndecodable();
}

ManifestCursor openManifest() {
  ManifestCursor cursor;
  if (!findManifest(payloadBlobStart() + PAYLOAD_MAGIC_SIZE, PAYLOAD_BLOB_SIZE - PAYLOAD_MAGIC_SIZE,
                    &cursor)) {
    dieUndecodable();
  }
  return cursor;
}

bool holdsEveryEntry(int directory, size_t markerSize) {
  check.directory = directory;
  check.nextChunk = 0;
  check.damaged = 0;
  uint32_t entries = cutManifestIntoChunks();
  ThreadGroup helpers = {};
  startHelpers(&helpers, helperThreadCount(entries));
  checkChunks();
  joinThreadGroup(&helpers);
  return check.damaged == 0 && markerIsWhole(directory, markerSize);
}

#include "launcher/whole_check.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/thread_budget.h"
#include "format/payload_format.h"
#include "launcher/worker_threads.h"
#include "naming/cache_layout.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"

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

bool entryIsWhole(int directory, const ManifestEntry& entry) {
  char name[ENTRY_NAME_SIZE];
  if (!copyEntryName(entry, name)) return false;
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (static_cast<uint64_t>(status.st_size) != entry.size) return false;
  if ((entry.flags & ENTRY_FLAG_SYMLINK) != 0) return S_ISLNK(status.st_mode);
  if (!S_ISREG(status.st_mode)) return false;
  return (entry.flags & ENTRY_FLAG_EXECUTABLE) == 0 || (status.st_mode & S_IXUSR) != 0;
}

// The directories that the manifest's names imply, each looked at once: a
// name in the manifest, up to one of its slashes.
struct SeenDirectory {
  const char* name;
  uint32_t length;
  uint32_t hash;
};

struct DirectorySet {
  SeenDirectory* slots;
  uint32_t mask;  // slot count - 1
  uint32_t used;
  size_t mappedSize;
};

uint32_t hashOf(const char* name, uint32_t length) {
  uint32_t hash = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
  }
  return hash;
}

// Room for twice as many directories as there are entries, the usual most;
// a set that cannot be had, or that fills, only makes directories looked
// at again.
DirectorySet makeDirectorySet(uint32_t entries) {
  DirectorySet set = {};
  uint32_t slots = 64;
  while (slots < 4 * static_cast<uint64_t>(entries) && slots < (1u << 24)) slots *= 2;
  set.mappedSize = slots * sizeof(SeenDirectory);
  set.slots = static_cast<SeenDirectory*>(mapMemory(set.mappedSize));
  if (set.slots != nullptr) set.mask = slots - 1;
  return set;
}

void releaseDirectorySet(DirectorySet& set) {
  if (set.slots != nullptr) munmap(set.slots, set.mappedSize);
}

// True when the directory was seen before; otherwise notes it, as far as
// the set has room.
bool seenBefore(DirectorySet& set, const char* name, uint32_t length) {
  if (set.slots == nullptr) return false;
  uint32_t hash = hashOf(name, length);
  for (uint32_t at = hash & set.mask;; at = (at + 1) & set.mask) {
    SeenDirectory& slot = set.slots[at];
    if (slot.name == nullptr) {
      if (set.used >= set.mask / 4 * 3) return false;
      slot = {name, length, hash};
      ++set.used;
      return false;
    }
    if (slot.hash == hash && slot.length == length && memcmp(slot.name, name, length) == 0) {
      return true;
    }
  }
}

// Whether every directory that the names imply is a real directory, not a
// link or a file in its place. They are looked at from the top down, so
// that the lookup of each, and then of every entry, passes only through
// directories found real.
bool holdsEveryDirectory(int directory) {
  ManifestCursor cursor = openManifest();
  DirectorySet set = makeDirectorySet(cursor.entriesLeft);
  bool whole = true;
  ManifestEntry entry;
  char prefix[ENTRY_NAME_SIZE];
  while (whole && nextManifestEntry(&cursor, &entry)) {
    for (uint32_t end = 0; whole && end < entry.nameLength; ++end) {
      if (entry.name[end] != '/' || seenBefore(set, entry.name, end)) continue;
      memcpy(prefix, entry.name, end);
      prefix[end] = '\0';
      struct stat status;
      whole = end == 0 || (fstatat(directory, prefix, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(status.st_mode));
    }
  }
  releaseDirectorySet(set);
  return whole;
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

void checkChunks() {
  for (;;) {
    int taken = __atomic_fetch_add(&check.nextChunk, 1, __ATOMIC_RELAXED);
    if (taken >= check.chunkCount) return;
    ManifestCursor cursor = check.chunks[taken];
    ManifestEntry entry;
    while (nextManifestEntry(&cursor, &entry)) {
      if (__atomic_load_n(&check.damaged, __ATOMIC_RELAXED) != 0) return;
      if (!entryIsWhole(check.directory, entry)) {
        __atomic_store_n(&check.damaged, 1, __ATOMIC_RELAXED);
        return;
      }
    }
  }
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
  if (!payloadManifest(&cursor)) dieUndecodable();
  return cursor;
}

bool holdsEveryEntry(int directory, size_t markerSize) {
  check.directory = directory;
  check.nextChunk = 0;
  check.damaged = 0;
  uint32_t entries = cutManifestIntoChunks();
  ThreadGroup helpers = {};
  startHelpers(&helpers, helperThreadCount(entries));
  // While the helpers start, the main thread looks at the directories.
  if (!holdsEveryDirectory(directory)) __atomic_store_n(&check.damaged, 1, __ATOMIC_RELAXED);
  checkChunks();
  joinThreadGroup(&helpers);
  return check.damaged == 0 && markerIsWhole(directory, markerSize);
}

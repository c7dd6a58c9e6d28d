#include "launcher/whole_check.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/thread_budget.h"
#include "format/payload_format.h"
#include "launcher/worker_threads.h"
#include "naming/cache_layout.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"

namespace {

// Entries one thread checks between two looks at the shared progress: a late thread takes only what
// is left, so none waits on a slow start.
constexpr uint32_t CHUNK_ENTRIES = 32;
constexpr int MAX_ITEMS = 256;
// The directories seen so far, shared by the threads: room for twice as
// many as the manifest has entries, up to this many, and for the first
// DEPTH_IN_SET directories of a name. A set that fills only makes
// directories looked at again.
constexpr uint32_t MAX_DIRECTORY_SLOTS = 1u << 14;
constexpr uint32_t DEPTH_IN_SET = 64;
// Below this many entries per thread, starting one costs more than it
// saves.
constexpr uint32_t ENTRIES_PER_THREAD = 96;
constexpr size_t CHECK_STACK_NEED = 64 << 10;
// An early helper yields this many times (a millisecond or two on an idle
// processor) before it sleeps until the directory comes.
constexpr int AWAIT_YIELDS = 1000;

// A run of manifest entries. Checking is idempotent, so an item may be
// checked by two threads at once: the main thread checks again what a
// helper took but has not finished, and neither waits for the other.
struct WorkItem {
  ManifestCursor entries;
  int done;  // atomic
};

// A directory slot holds 0, or the address of a name in the manifest with
// the length of the directory's part of it, and once the directory has been
// found real, DIRECTORY_REAL. A directory is marked real only when every
// directory above it is: whoever finds a name's deepest directory real may
// skip the ones above.
constexpr int ADDRESS_BITS = 48;
constexpr uint64_t ADDRESS_MASK = (uint64_t{1} << ADDRESS_BITS) - 1;
constexpr uint64_t LENGTH_MASK = 0x7ff;
constexpr uint64_t DIRECTORY_REAL = uint64_t{1} << 63;

struct WholeCheck {
  int directory;  // atomic: -1 until the helpers may look
  WorkItem items[MAX_ITEMS];
  uint64_t directorySlots[MAX_DIRECTORY_SLOTS];  // atomic each
  uint32_t slotMask;
  uint32_t slotsUsed;  // atomic
  int published;       // atomic: items ready for the helpers
  int cutDone;         // atomic: no more items come
  int nextItem;        // atomic
  int damaged;         // atomic
  int undecodable;     // atomic: a name that would leave the directory
  int abandoned;       // atomic: no directory comes
  bool early;          // helpers started before the directory was found
  int helpers;         // started in a tree, each by the one above it
  void* stacks;        // of the helpers of this check
  // Where helper i starts: processor i % processorCount of those the
  // launcher may run on, counted round from the main thread's and without
  // it; none when the system does not tell.
  int processors[MAX_THREADS];
  int processorCount;
  // Helpers that may still look at the check; a futex word when it is
  // waited for.
  int helpersActive;
};

WholeCheck check;

// A name that would leave the directory makes the payload undecodable, as
// in the stream; buffer holds ENTRY_NAME_SIZE bytes.
bool copySafeName(const ManifestEntry& entry, char* buffer) {
  return copyEntryName(entry, buffer) && !entryNameLeavesDirectory(buffer, entry.nameLength) &&
         buffer[0] != '/';
}

bool entryIsWhole(int directory, const char* name, const ManifestEntry& entry) {
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (static_cast<uint64_t>(status.st_size) != entry.size) return false;
  if ((entry.flags & ENTRY_FLAG_SYMLINK) != 0) return S_ISLNK(status.st_mode);
  if (!S_ISREG(status.st_mode)) return false;
  return (entry.flags & ENTRY_FLAG_EXECUTABLE) == 0 || (status.st_mode & S_IXUSR) != 0;
}

// A link or a file where the names imply a directory is damage: a lookup
// through a link would find files elsewhere.
bool directoryIsReal(int directory, const char* path, uint32_t length) {
  char name[ENTRY_NAME_SIZE];
  memcpy(name, path, length);
  name[length] = '\0';
  struct stat status;
  return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

constexpr uint32_t HASH_START = 2166136261u;

uint32_t hashStep(uint32_t hash, char c) {
  return (hash ^ static_cast<unsigned char>(c)) * 16777619u;
}

// The slot of the directory, taken for it if it was not there; nullptr when
// the set has no room. The names lie in the manifest for the whole run, so
// their addresses stand for them; one at an address too high for a slot is
// looked at every time.
uint64_t* slotOf(const char* name, uint32_t length, uint32_t hash) {
  if ((reinterpret_cast<uintptr_t>(name) >> ADDRESS_BITS) != 0) return nullptr;
  uint64_t wanted = reinterpret_cast<uintptr_t>(name) | (uint64_t{length} << ADDRESS_BITS);
  for (uint32_t at = hash & check.slotMask;; at = (at + 1) & check.slotMask) {
    uint64_t* slot = &check.directorySlots[at];
    uint64_t held = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (held == 0) {
      if (__atomic_load_n(&check.slotsUsed, __ATOMIC_RELAXED) >= check.slotMask / 4 * 3) {
        return nullptr;
      }
      if (__atomic_compare_exchange_n(slot, &held, wanted, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        __atomic_fetch_add(&check.slotsUsed, 1, __ATOMIC_RELAXED);
        return slot;
      }
    }
    const char* heldName = reinterpret_cast<const char*>(held & ADDRESS_MASK);
    if (((held >> ADDRESS_BITS) & LENGTH_MASK) == length && memcmp(heldName, name, length) == 0) {
      return slot;
    }
  }
}

// Every directory that the entry's name implies is a real directory: the
// lookups go from the deepest up to the first one found real before, and
// what is left is looked at from the top down. Directories deeper than the
// set reaches are looked at each time.
bool directoriesAreReal(int directory, const ManifestEntry& entry) {
  uint16_t ends[DEPTH_IN_SET];
  uint32_t hashes[DEPTH_IN_SET];
  uint32_t depth = 0;
  uint32_t hash = HASH_START;
  uint32_t end = 0;
  for (; end < entry.nameLength && depth < DEPTH_IN_SET; ++end) {
    if (entry.name[end] == '/' && end > 0) {
      ends[depth] = static_cast<uint16_t>(end);
      hashes[depth++] = hash;
    }
    hash = hashStep(hash, entry.name[end]);
  }
  uint64_t* slots[DEPTH_IN_SET];
  uint32_t top = depth;
  while (top > 0) {
    uint64_t* slot = slotOf(entry.name, ends[top - 1], hashes[top - 1]);
    if (slot != nullptr && (__atomic_load_n(slot, __ATOMIC_ACQUIRE) & DIRECTORY_REAL) != 0) break;
    slots[--top] = slot;
  }
  for (uint32_t i = top; i < depth; ++i) {
    if (!directoryIsReal(directory, entry.name, ends[i])) return false;
    if (slots[i] != nullptr) __atomic_fetch_or(slots[i], DIRECTORY_REAL, __ATOMIC_RELEASE);
  }
  for (; end < entry.nameLength; ++end) {
    if (entry.name[end] == '/' && !directoryIsReal(directory, entry.name, end)) return false;
  }
  return true;
}

// Cleared by the main thread, which so also takes the page faults of the
// set: faults of several threads at once wait for each other in the
// kernel.
void clearDirectorySet(uint32_t entries) {
  uint32_t slots = 64;
  while (slots < 2 * static_cast<uint64_t>(entries) && slots < MAX_DIRECTORY_SLOTS) slots *= 2;
  memset(check.directorySlots, 0, slots * sizeof check.directorySlots[0]);
  check.slotsUsed = 0;
  check.slotMask = slots - 1;
}

bool isDone(const WorkItem& item) {
  return __atomic_load_n(&item.done, __ATOMIC_ACQUIRE) != 0 ||
         __atomic_load_n(&check.damaged, __ATOMIC_RELAXED) != 0;
}

void noteDamage() {
  __atomic_store_n(&check.damaged, 1, __ATOMIC_RELEASE);
}

// Checks the item until it is done, here or by another thread. Each name
// is checked before any lookup that it leads, by the thread that looks it
// up: one that would leave the directory stops the check, and the main
// thread ends the run.
void checkItem(WorkItem& item, int directory) {
  ManifestCursor cursor = item.entries;
  ManifestEntry entry;
  char name[ENTRY_NAME_SIZE];
  while (!isDone(item) && nextManifestEntry(&cursor, &entry)) {
    if (!copySafeName(entry, name)) {
      __atomic_store_n(&check.undecodable, 1, __ATOMIC_RELAXED);
      noteDamage();
      return;
    }
    if (!directoriesAreReal(directory, entry) || !entryIsWhole(directory, name, entry)) {
      noteDamage();
      return;
    }
  }
  __atomic_store_n(&item.done, 1, __ATOMIC_RELEASE);
}

// The items that the main thread publishes while it cuts the manifest: a
// helper that comes before its item is there waits for it, the cut being
// much faster than the check.
void takeItems(int directory) {
  for (;;) {
    int taken = __atomic_fetch_add(&check.nextItem, 1, __ATOMIC_RELAXED);
    while (taken >= __atomic_load_n(&check.published, __ATOMIC_ACQUIRE)) {
      if (__atomic_load_n(&check.cutDone, __ATOMIC_ACQUIRE) &&
          taken >= __atomic_load_n(&check.published, __ATOMIC_ACQUIRE)) {
        return;
      }
      sched_yield();
    }
    if (__atomic_load_n(&check.damaged, __ATOMIC_RELAXED) != 0) return;
    checkItem(check.items[taken], directory);
  }
}

bool isAbandoned() {
  return __atomic_load_n(&check.abandoned, __ATOMIC_ACQUIRE) != 0;
}

long futex(int* word, int operation, int value) {
  return syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

// Helpers started early wait for the directory: the main thread is still
// finding and locking it, which takes a fraction of a millisecond unless
// another process holds the lock, for up to seconds. -1 when none comes.
int awaitDirectory() {
  for (int turn = 0;; ++turn) {
    int directory = __atomic_load_n(&check.directory, __ATOMIC_ACQUIRE);
    if (directory >= 0 || isAbandoned()) return directory;
    if (turn < AWAIT_YIELDS) {
      sched_yield();
    } else {
      futex(&check.directory, FUTEX_WAIT_PRIVATE, directory);
    }
  }
}

// Hands the early helpers the directory, or -1 with the check abandoned.
void releaseEarlyHelpers(int directory) {
  check.early = false;
  __atomic_store_n(&check.directory, directory, __ATOMIC_RELEASE);
  futex(&check.directory, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void startHelpers(int first, int count);

// Helper i starts helpers 2i + 1 and 2i + 2, so that the main thread starts
// only the first before it goes on with the check, and the last starts
// after a few thread starts, not after all of them in turn. Each starts on
// a processor of its own, off the main thread's, and stays there: the
// system puts a new thread beside the one that starts it, and one moved
// into a set of processors may land where another helper already is.
void* runChecker(void* index) {
  int first = 2 * static_cast<int>(reinterpret_cast<intptr_t>(index)) + 1;
  if (first < check.helpers) startHelpers(first, first + 1 < check.helpers ? 2 : 1);
  int directory = awaitDirectory();
  if (directory >= 0) {
    // A descriptor of its own: one that threads share has its count raised
    // and lowered for every lookup, and its line bounces between them.
    int own = openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    takeItems(own >= 0 ? own : directory);
    if (own >= 0) close(own);
  }
  if (__atomic_sub_fetch(&check.helpersActive, 1, __ATOMIC_RELEASE) == 0) {
    futex(&check.helpersActive, FUTEX_WAKE_PRIVATE, 1);
  }
  return nullptr;
}

// Each is counted before it starts, so that the count never falls to 0
// while a helper is on its way. Helper i takes stack i.
void startHelpers(int first, int count) {
  for (int i = first; i < first + count && !isAbandoned(); ++i) {
    bool placed = check.processorCount > 0;
    cpu_set_t processor;
    CPU_ZERO(&processor);
    if (placed) CPU_SET(check.processors[i % check.processorCount], &processor);
    __atomic_fetch_add(&check.helpersActive, 1, __ATOMIC_RELAXED);
    void* index = reinterpret_cast<void*>(static_cast<intptr_t>(i));
    if (!startDetachedThread(check.stacks, i, CHECK_STACK_NEED, runChecker, index,
                             placed ? &processor : nullptr)) {
      __atomic_fetch_sub(&check.helpersActive, 1, __ATOMIC_RELEASE);
      return;
    }
  }
}

// Only a check that found damage, or the start of another, waits for the
// helpers to be gone: a whole directory stays open for the run, and the
// items and the stacks stay where they are, so helpers that come late
// harm nothing.
void waitForHelpers() {
  for (;;) {
    int active = __atomic_load_n(&check.helpersActive, __ATOMIC_ACQUIRE);
    if (active == 0) return;
    futex(&check.helpersActive, FUTEX_WAIT_PRIVATE, active);
  }
}

// A run of ENTRIES_PER_THREAD entries is to the check what a frame is to
// the unpack: as many threads as processors and ZOLVAR_THREADS allow and
// the runs can keep busy, but only as many helpers as there are idle
// processors: on a busy machine a new thread waits for one longer than the
// check takes, and takes processor time from the main thread meanwhile.
int helperThreadCount(uint32_t entries) {
  int wanted = workerBudget(entries / ENTRIES_PER_THREAD, 0) - 1;
  if (wanted < 1) return 0;
  int idle = idleProcessors();
  return idle < wanted ? idle : wanted;
}

bool markerIsWhole(int directory, size_t markerSize) {
  struct stat marker;
  return fstatat(directory, CACHE_MARKER_NAME, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(marker.st_mode) && marker.st_size == static_cast<off_t>(markerSize);
}

WorkItem* newItem(int* items) {
  WorkItem* item = &check.items[(*items)++];
  item->done = 0;
  return item;
}

// Cuts the manifest into items, each handed to the helpers as soon as its
// end is found. A manifest that ends before its last entry ends the run
// from here; the names are left to the threads that look them up.
void cutManifest() {
  ManifestCursor cursor = openManifest();
  uint32_t chunkEntries = CHUNK_ENTRIES;
  while (cursor.entriesLeft / chunkEntries >= MAX_ITEMS) chunkEntries *= 2;
  int items = 0;
  ManifestEntry entry;
  for (uint32_t index = 0;; ++index) {
    if (index % chunkEntries == 0 && cursor.entriesLeft != 0) {
      __atomic_store_n(&check.published, items, __ATOMIC_RELEASE);
      WorkItem* item = newItem(&items);
      item->entries = cursor;
      item->entries.entriesLeft =
          cursor.entriesLeft < chunkEntries ? cursor.entriesLeft : chunkEntries;
    }
    if (!nextManifestEntry(&cursor, &entry)) break;
  }
  if (cursor.entriesLeft != 0) dieUndecodable();
  __atomic_store_n(&check.published, items, __ATOMIC_RELEASE);
  __atomic_store_n(&check.cutDone, 1, __ATOMIC_RELEASE);
}

uint32_t manifestEntryCount() {
  ManifestFrame frame;
  if (!payloadManifestFrame(payloadBlobStart(), PAYLOAD_BLOB_SIZE, &frame)) dieUndecodable();
  return frame.entryCount;
}

// What a helper took and has not finished yet is checked here as well, so
// that a helper that lost its processor holds nobody up.
void finishEveryItem() {
  int items = __atomic_load_n(&check.published, __ATOMIC_ACQUIRE);
  for (int i = 0; i < items && !__atomic_load_n(&check.damaged, __ATOMIC_ACQUIRE); ++i) {
    checkItem(check.items[i], check.directory);
  }
}

void requireSafeNames() {
  ManifestCursor cursor = openManifest();
  ManifestEntry entry;
  char name[ENTRY_NAME_SIZE];
  while (nextManifestEntry(&cursor, &entry)) copyManifestName(entry, name);
}

}  // namespace

void copyManifestName(const ManifestEntry& entry, char* buffer) {
  if (!copySafeName(entry, buffer)) dieUndecodable();
}

ManifestCursor openManifest() {
  ManifestCursor cursor;
  if (!payloadManifest(&cursor)) dieUndecodable();
  return cursor;
}

namespace {

void listHelperProcessors() {
  check.processorCount = 0;
  cpu_set_t allowed;
  int current = sched_getcpu();
  if (current < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int step = 1; step < CPU_SETSIZE && check.processorCount < MAX_THREADS; ++step) {
    int processor = (current + step) % CPU_SETSIZE;
    if (CPU_ISSET(processor, &allowed)) check.processors[check.processorCount++] = processor;
  }
}

// Sets up a check and starts its first helper, which starts the others.
// The helpers start while a compressed manifest is decoded: its header
// tells how many entries there are.
void startCheck(int directory) {
  waitForHelpers();
  check.directory = directory;
  check.published = 0;
  check.cutDone = 0;
  check.nextItem = 0;
  check.damaged = 0;
  check.undecodable = 0;
  check.abandoned = 0;
  uint32_t entries = manifestEntryCount();
  int helpers = helperThreadCount(entries);
  // A stack that a helper of an earlier check used may still be under its
  // last steps: each check has stacks of its own.
  check.stacks = helpers > 0 ? mapDetachedStacks(helpers, CHECK_STACK_NEED) : nullptr;
  if (check.stacks == nullptr) helpers = 0;
  check.helpers = helpers;
  if (helpers > 0) listHelperProcessors();
  startHelpers(0, helpers > 0 ? 1 : 0);
  // The helpers use the set only once the main thread hands them the
  // directory or the first item: it is cleared while they start.
  clearDirectorySet(entries);
}

}  // namespace

void startWholeCheckEarly() {
  startCheck(-1);
  check.early = true;
}

void abandonEarlyCheck() {
  if (!check.early) return;
  __atomic_store_n(&check.abandoned, 1, __ATOMIC_RELEASE);
  releaseEarlyHelpers(-1);
}

bool holdsEveryEntry(int directory, size_t markerSize) {
  if (check.early) {
    releaseEarlyHelpers(directory);
  } else {
    startCheck(directory);
  }
  cutManifest();
  takeItems(directory);
  finishEveryItem();
  if (__atomic_load_n(&check.undecodable, __ATOMIC_ACQUIRE) != 0) dieUndecodable();
  bool whole = __atomic_load_n(&check.damaged, __ATOMIC_ACQUIRE) == 0 &&
               markerIsWhole(directory, markerSize);
  if (whole) return true;
  // Damage may stop the check before every name is seen: one that would
  // leave the directory still ends the run, as the unpack that follows
  // would not look at the manifest's names.
  requireSafeNames();
  // The caller closes a directory found damaged.
  waitForHelpers();
  return false;
}

#include "launcher/parallel_removal.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/launcher_state.h"
#include "common/pinned_directory.h"
#include "common/thread_budget.h"
#include "launcher/held_parent.h"
#include "launcher/thread_report.h"
#include "launcher/worker_threads.h"

namespace {

constexpr size_t REMOVER_STACK_NEED = 64 << 10;
// What unlinking an entry costs beside its content, in bytes of content.
constexpr uint64_t ENTRY_WEIGHT = 64 << 10;

struct Remover {
  HeldParent parent;
};

struct ParallelRemoval {
  bool armed;
  ManifestCursor manifest;
  int threads;
  int top;
  uint64_t totalWeight;
  Remover removers[MAX_THREADS];
};

ParallelRemoval removal = {};

int parentOf(Remover& remover, const char* name, const char** leaf) {
  return heldParentOf(remover.parent, removal.top, name, leaf, false);
}

void unlinkEntry(Remover& remover, const char* name) {
  const char* leaf = nullptr;
  int parent = parentOf(remover, name, &leaf);
  if (parent >= 0) unlinkat(parent, leaf, 0);
}

// Removes the directories that hold `passed` but not `next` (nullptr: no
// entry follows), deepest first. Each is empty by now unless an entry of
// another thread, or something the program made, is still in it; then
// nothing happens and the walk takes it later. Directory removals wait for
// the disk on some file systems, so they are better spread out than left to
// the walk at the end. `passed` is cut down on the way.
void removePassedDirectories(Remover& remover, char* passed, const char* next) {
  for (char* slash; (slash = strrchr(passed, '/')) != nullptr;) {
    size_t length = static_cast<size_t>(slash - passed);
    if (next != nullptr && strncmp(passed, next, length) == 0 && next[length] == '/') return;
    *slash = '\0';
    const char* leaf = nullptr;
    int parent = parentOf(remover, passed, &leaf);
    if (parent >= 0) unlinkat(parent, leaf, AT_REMOVEDIR);
  }
}

uint64_t weightOf(const ManifestEntry& entry) {
  return ENTRY_WEIGHT + ((entry.flags & ENTRY_FLAG_SYMLINK) != 0 ? 0 : entry.size);
}

// Each thread takes its own run of neighbouring entries, of about equal
// weight: the runs share few directories, whose locks the threads would
// otherwise contend for.
void* runRemover(void* argument) {
  Remover& remover = *static_cast<Remover*>(argument);
  uint64_t index = static_cast<uint64_t>(&remover - removal.removers);
  uint64_t from = removal.totalWeight / removal.threads * index;
  uint64_t to = index + 1 == static_cast<uint64_t>(removal.threads)
                    ? UINT64_MAX
                    : removal.totalWeight / removal.threads * (index + 1);
  ManifestCursor cursor = removal.manifest;
  ManifestEntry entry;
  uint64_t weight = 0;
  char passed[ENTRY_NAME_SIZE] = "";
  char name[ENTRY_NAME_SIZE];
  while (weight < to && nextManifestEntry(&cursor, &entry)) {
    weight += weightOf(entry);
    if (weight - weightOf(entry) < from || !copyEntryName(entry, name)) continue;
    if (passed[0] != '\0') removePassedDirectories(remover, passed, name);
    unlinkEntry(remover, name);
    memcpy(passed, name, entry.nameLength + 1);
  }
  if (passed[0] != '\0') {
    bool more = nextManifestEntry(&cursor, &entry) && copyEntryName(entry, name);
    removePassedDirectories(remover, passed, more ? name : nullptr);
  }
  releaseHeldParent(remover.parent);
  return nullptr;
}

uint64_t totalWeight(ManifestCursor cursor) {
  ManifestEntry entry;
  uint64_t total = 0;
  while (nextManifestEntry(&cursor, &entry)) total += weightOf(entry);
  return total;
}

}  // namespace

// A remover that cannot be started leaves its run to the walk after them.
void emptyTargetInParallel(int target) {
  if (!removal.armed) return;
  removal.top = target;
  removal.totalWeight = totalWeight(removal.manifest);
  ThreadGroup removers = {};
  for (int i = 0; i < removal.threads; ++i) initHeldParent(removal.removers[i].parent);
  for (int i = 1; i < removal.threads; ++i) {
    startGroupThread(&removers, REMOVER_STACK_NEED, runRemover, &removal.removers[i]);
  }
  noteRemovalThreads(1 + removers.started);
  runRemover(&removal.removers[0]);
  joinThreadGroup(&removers);
}

void armParallelRemoval(const ManifestCursor& manifest, int threads) {
  removal.manifest = manifest;
  removal.threads = threads < HELPER_THREADS ? threads : HELPER_THREADS;
  removal.armed = true;
}

void disarmParallelRemoval() {
  removal.armed = false;
}

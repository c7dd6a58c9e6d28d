#include "launcher/worker_threads.h"

#include <limits.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "supervise/signals.h"

namespace {

// The C library's record of a thread, its guard and what it rounds up:
// more than glibc or musl takes. ThreadSanitizer's runtime counts its
// static TLS a few KiB above what the program headers say, and refuses a
// given stack that holds less.
#ifdef __SANITIZE_THREAD__
constexpr size_t LIBRARY_ALLOWANCE = 256 << 10;
#else
constexpr size_t LIBRARY_ALLOWANCE = 64 << 10;
#endif

int addModuleTls(struct dl_phdr_info* module, size_t, void* total) {
  for (int i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = module->dlpi_phdr[i];
    if (header.p_type != PT_TLS) continue;
    size_t align = header.p_align > 0 ? header.p_align : 1;
    *static_cast<size_t*>(total) += (header.p_memsz + align - 1) / align * align + align;
  }
  return 0;
}

// Measured once: the modules loaded at the start are the ones whose storage
// every thread carries.
size_t staticTlsSize() {
  static size_t measured = 0;
  static bool done = false;
  if (!done) {
    dl_iterate_phdr(addModuleTls, &measured);
    done = true;
  }
  return measured;
}

}  // namespace

void* mapMemory(size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void* mapLargeMemory(size_t size) {
  constexpr uintptr_t HUGE_PAGE = 2 << 20;
  if (size < HUGE_PAGE) return mapMemory(size);
  unsigned char* mapped = static_cast<unsigned char*>(mapMemory(size + HUGE_PAGE));
  if (mapped == nullptr) return nullptr;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  uintptr_t end = (aligned + size + page - 1) & ~(page - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + size + HUGE_PAGE > end)
    munmap(reinterpret_cast<void*>(end), start + size + HUGE_PAGE - end);
  // Only a hint: without huge pages the memory is the same, in small ones.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

size_t threadStackSize(size_t need) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = need + staticTlsSize() + LIBRARY_ALLOWANCE;
  size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  if (size < minimum) size = minimum;
  return (size + page - 1) / page * page;
}

namespace {

// stack: nullptr for one of the C library's, sized for stackNeed; or memory
// of the caller of stackNeed bytes.
bool startThread(pthread_t* thread, void* stack, size_t stackNeed, void* (*run)(void*),
                 void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = stack == nullptr
                     ? pthread_attr_setstacksize(&attributes, threadStackSize(stackNeed)) == 0
                     : pthread_attr_setstack(&attributes, stack, stackNeed) == 0 &&
                           pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
  // The new thread inherits the mask in force at pthread_create.
  sigset_t previous;
  blockEverySignal(&previous);
  started = started && pthread_create(thread, &attributes, run, argument) == 0;
  restoreSignalMask(previous);
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

bool startGroupThread(ThreadGroup* group, size_t stackNeed, void* (*run)(void*), void* argument) {
  if (group->started >= MAX_THREADS) return false;
  bool started = startThread(&group->threads[group->started], nullptr, stackNeed, run, argument);
  if (started) ++group->started;
  return started;
}

void* mapDetachedStacks(int count, size_t stackNeed) {
  return mapMemory(count * threadStackSize(stackNeed));
}

bool startDetachedThread(void* stacks, int index, size_t stackNeed, void* (*run)(void*),
                         void* argument, const cpu_set_t* processors) {
  size_t size = threadStackSize(stackNeed);
  pthread_t thread;
  if (!startThread(&thread, static_cast<char*>(stacks) + index * size, size, run, argument)) {
    return false;
  }
  // Not a failure when refused: the thread then starts where it was put.
  if (processors != nullptr) pthread_setaffinity_np(thread, sizeof *processors, processors);
  return true;
}

void joinThreadGroup(ThreadGroup* group) {
  for (int i = 0; i < group->started; ++i) pthread_join(group->threads[i], nullptr);
  group->started = 0;
}

// The launcher's worker threads. Each blocks every signal, so that signals
// stay for the main thread to take, and whoever starts a group joins it
// before the process forks or ends; a detached thread is one whose work
// needs nothing of the process that a fork or the end takes away, and its
// stack is never given back, so that no thread's end unmaps memory while
// the others run (every unmapping stops them all for a moment). Every thread's stack comes from
// the C library, sized by one rule: what the thread's own work needs, plus the static thread-local
// storage of every module loaded (which glibc keeps on the thread's stack: a preloaded library's, a
// sanitizer's), plus the C library's own record of the thread.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stddef.h>

#include "common/thread_budget.h"

struct ThreadGroup {
  pthread_t threads[MAX_THREADS];
  int started;
};

// Anonymous memory that munmap gives back whole; nullptr when there is none.
void* mapMemory(size_t size);

// The same for memory of a few MiB that a thread fills soon after: aligned
// to and marked for huge pages, so that where the system has them it is
// filled in a few faults, not one for each small page, and given back as
// few pages. Every fault and every page given back takes locks of the
// kernel that the other threads of the process want too.
void* mapLargeMemory(size_t size);

// Starts one more thread of the group on run(argument), with stackNeed
// bytes of stack for its own work. False when it cannot be started (a limit
// on processes, no memory, the group full): the group goes on with those it
// has.
bool startGroupThread(ThreadGroup* group, size_t stackNeed, void* (*run)(void*), void* argument);

// Memory for the stacks of count detached threads whose own work needs
// stackNeed bytes; nullptr when there is none. It stays mapped for the run.
void* mapDetachedStacks(int count, size_t stackNeed);

// Starts a thread that nobody joins on the index-th stack of stacks, as
// startGroupThread does otherwise. Each stack serves one thread only. With
// processors, the thread runs only on those: the system puts a new thread
// beside the one that starts it, where it waits, for milliseconds, until
// that one leaves its processor.
bool startDetachedThread(void* stacks, int index, size_t stackNeed, void* (*run)(void*),
                         void* argument, const cpu_set_t* processors);

// Waits for every thread of the group; their stacks go back with them, and
// the group is empty again.
void joinThreadGroup(ThreadGroup* group);

// The stack size of a thread whose own work needs `need` bytes.
size_t threadStackSize(size_t need);

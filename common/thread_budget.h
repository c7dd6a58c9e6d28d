// How many threads a run may use for its own work beside the main thread's:
// no more than the processors the process may run on, and no more than
// ZOLVAR_THREADS when that is a positive number. The unpack's workers are
// bounded by their memory and their frames too, the threads of the cached
// directory's check by its entries, and those that begin a removal by
// HELPER_THREADS.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The most threads one group holds.
constexpr int MAX_THREADS = 32;
// Beginning a removal gains little from more.
constexpr int HELPER_THREADS = 8;
// The decoding memory of all unpack workers together: with 8 workers on
// frames of the largest window a run stays well within 64 MiB.
constexpr uint64_t WORKER_MEMORY_BOUND = 48 << 20;

int usableProcessors();

// Unpack workers for frames frames of which each needs bytesPerWorker of
// memory to decode: no more than the processors, ZOLVAR_THREADS, the frames
// and WORKER_MEMORY_BOUND allow, and at least 1.
int workerBudget(uint32_t frames, uint64_t bytesPerWorker);

// Processors that no runnable task of the system wants at this instant, from
// /proc/loadavg (0 when it cannot be read): a thread started for short work
// on a busy machine waits for a processor longer than the work takes.
int idleProcessors();

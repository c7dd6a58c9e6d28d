// How many threads a run may use for its own work beside the main thread's:
// no more than the processors the process may run on, no more than
// MAX_THREADS, and no more than ZOLVAR_THREADS when that is a positive
// number.
#pragma once

constexpr int MAX_THREADS = 8;

int usableProcessors();

// The smaller of usableProcessors(), MAX_THREADS and ZOLVAR_THREADS.
int threadBudget();

// Processors that no runnable task of the system wants at this instant, from
// /proc/loadavg (0 when it cannot be read): a thread started for short work
// on a busy machine waits for a processor longer than the work takes.
int idleProcessors();

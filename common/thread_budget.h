// How many threads a run may use for its own work beside the main thread's:
// no more than the processors the process may run on, no more than
// MAX_THREADS, and no more than ZOLVAR_THREADS when that is a positive
// number.
#pragma once

constexpr int MAX_THREADS = 8;

int usableProcessors();

// The smaller of usableProcessors(), MAX_THREADS and ZOLVAR_THREADS.
int threadBudget();

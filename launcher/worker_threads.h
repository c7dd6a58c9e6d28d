// The launcher's worker threads: each runs on a stack mapped for it and
// blocks every signal, so that only the main thread ever runs a handler.
// Whoever starts one joins it before the process forks or ends.
#pragma once

#include <pthread.h>
#include <stddef.h>

// Anonymous memory that munmap gives back whole; nullptr when there is none.
void* mapMemory(size_t size);

// Starts run(argument) on `stack` (stackSize bytes); false when it cannot.
bool startWorkerThread(pthread_t* thread, void* stack, size_t stackSize, void* (*run)(void*),
                       void* argument);

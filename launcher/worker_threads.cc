#include "launcher/worker_threads.h"

#include <signal.h>
#include <sys/mman.h>

void* mapMemory(size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

bool startWorkerThread(pthread_t* thread, void* stack, size_t stackSize, void* (*run)(void*),
                       void* argument) {
  // The new thread inherits the mask in force at pthread_create.
  sigset_t every;
  sigfillset(&every);
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &every, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, stackSize);
  bool started = pthread_create(thread, &attributes, run, argument) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

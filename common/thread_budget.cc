#include "common/thread_budget.h"

#include <sched.h>
#include <stdlib.h>

namespace {

// Anything but a positive number leaves the default.
int requestedThreads() {
  const char* text = getenv("ZOLVAR_THREADS");
  if (text == nullptr || *text == '\0') return MAX_THREADS;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return MAX_THREADS;
    if (value <= MAX_THREADS) value = value * 10 + (*c - '0');
  }
  if (value < 1 || value > MAX_THREADS) return MAX_THREADS;
  return static_cast<int>(value);
}

}  // namespace

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

int threadBudget() {
  int processors = usableProcessors();
  int requested = requestedThreads();
  return processors < requested ? processors : requested;
}

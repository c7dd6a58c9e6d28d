/*
 * Works out how many threads are worth starting. The worker budget begins with the processors in
 * the process's affinity mask and is lowered in turn by the environment setting, the frame count
 * and the memory bound. The idle count instead sets that mask against the system-wide runnable
 * tasks, and an unreadable load file yields 0.
 */
#include "common/thread_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Anything but a positive number leaves the default.
int requestedThreads() {
  const char* text = getenv("ZOLVAR_THREADS");
  if (text == nullptr || *text == '\0') return MAX_THREADS;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return MAX_THREADS;
    // Growth stops once past MAX_THREADS, so a long digit string cannot overflow: "99999" stays at
    // 99 and gives 32.
    if (value <= MAX_THREADS) value = value * 10 + (*c - '0');
  }
  if (value < 1 || value > MAX_THREADS) return MAX_THREADS;
  return static_cast<int>(value);
}

// The fourth field of /proc/loadavg is "<runnable>/<all>"; -1 when absent.
int runnableTasks() {
  int descriptor = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  char text[128];
  ssize_t length = read(descriptor, text, sizeof text - 1);
  close(descriptor);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* field = text;
  // Ends just past the third space: at the 2 in "0.10 0.20 0.30 2/345".
  for (int spaces = 0; spaces < 3; ++field) {
    if (*field == '\0') return -1;
    if (*field == ' ') ++spaces;
  }
  int runnable = 0;
  for (; *field >= '0' && *field <= '9'; ++field) runnable = runnable * 10 + (*field - '0');
  return *field == '/' ? runnable : -1;
}

}  // namespace

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

int workerBudget(uint32_t frames, uint64_t bytesPerWorker) {
  int budget = usableProcessors();
  int requested = requestedThreads();
  if (requested < budget) budget = requested;
  if (frames < static_cast<uint32_t>(budget)) budget = static_cast<int>(frames);
  if (bytesPerWorker > 0 && WORKER_MEMORY_BOUND / bytesPerWorker < static_cast<uint64_t>(budget)) {
    budget = static_cast<int>(WORKER_MEMORY_BOUND / bytesPerWorker);
  }
  // A worker needing 64 MiB makes 48 / 64 = 0 above; one still runs.
  return budget < 1 ? 1 : budget;
}

int idleProcessors() {
  int runnable = runnableTasks();
  if (runnable < 1) return 0;
  // The caller is one of the runnable tasks.
  int idle = usableProcessors() - runnable + 1;
  return idle > 0 ? idle : 0;
}

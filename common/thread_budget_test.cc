#include "common/thread_budget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

namespace {

// Runs on a fixed set of processors with ZOLVAR_THREADS as given, and puts
// both back afterwards.
class Pinned {
 public:
  Pinned(int processors, const char* requested) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof set, &set);
    if (requested == nullptr) {
      unsetenv("ZOLVAR_THREADS");
    } else {
      setenv("ZOLVAR_THREADS", requested, 1);
    }
  }
  ~Pinned() {
    sched_setaffinity(0, sizeof saved_, &saved_);
    unsetenv("ZOLVAR_THREADS");
  }

 private:
  cpu_set_t saved_;
};

struct BudgetCase {
  int processors;
  const char* requested;
  uint32_t frames;
  uint64_t bytesPerWorker;
  int workers;
};

TEST(ThreadBudget, WorkersFromProcessorsFramesAndMemory) {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (CPU_COUNT(&all) < 4) GTEST_SKIP() << "needs 4 processors";
  constexpr uint64_t MiB = 1 << 20;
  const BudgetCase cases[] = {
      {4, nullptr, 100, MiB, 4},        // the processors
      {4, nullptr, 3, MiB, 3},          // the frames
      {4, nullptr, 100, 20 * MiB, 2},   // the memory: 48 MiB / 20 MiB
      {4, nullptr, 100, 64 * MiB, 1},   // at least one
      {4, "2", 100, MiB, 2},            // ZOLVAR_THREADS
      {4, "1", 100, MiB, 1},            // sequential
      {4, "x", 100, MiB, 4},            // not a number: the default
      {4, "0", 100, MiB, 4},            // not positive: the default
      {4, "99999999999", 100, MiB, 4},  // past the most a group holds
  };
  for (const BudgetCase& row : cases) {
    Pinned pinned(row.processors, row.requested);
    EXPECT_EQ(workerBudget(row.frames, row.bytesPerWorker), row.workers)
        << row.processors << " " << (row.requested ? row.requested : "-") << " " << row.frames;
  }
}

TEST(ThreadBudget, WorkersPassEightWhereProcessorsAndMemoryAllow) {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (CPU_COUNT(&all) < 10) GTEST_SKIP() << "needs 10 processors";
  Pinned pinned(10, nullptr);
  EXPECT_EQ(workerBudget(100, 1 << 20), 10);
  EXPECT_EQ(workerBudget(100, 6 << 20), 8);
  setenv("ZOLVAR_THREADS", "9", 1);
  EXPECT_EQ(workerBudget(100, 1 << 20), 9);
}

}  // namespace

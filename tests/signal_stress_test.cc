// Termination requests at random instants of many launcher runs: whatever
// phase a request meets (unpacking, the program's run, the final removal),
// the run ends soon, by itself, and leaves no tree behind.
//
// ZOLVAR_STRESS_RUNS sets the number of runs (200 by default).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/supervision_support.h"

namespace zolvar::test {
namespace {

int stressRuns() {
  const char* text = getenv("ZOLVAR_STRESS_RUNS");
  if (text == nullptr || *text == '\0') return 200;
  return atoi(text);
}

constexpr int PARALLEL_RUNS = 8;

// Only the top level: the other runs' trees come and go meanwhile.
bool treeLeftBy(const ScratchDir& scratch, pid_t pid, std::string* name) {
  const std::string prefix = "t-" + std::to_string(pid) + "-";
  DIR* directory = opendir(treeRoot(scratch).c_str());
  if (directory == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(directory)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      *name = entry->d_name;
      found = true;
    }
  }
  closedir(directory);
  return found;
}

TEST(SignalStress, EveryRunEndsSoonAndCleanly) {
  ScratchDir scratch;
  std::vector<AppFile> data;
  for (int i = 0; i < 4; ++i) data.push_back({"lib/part" + std::to_string(i), randomBytes(1 << 20, i)});
  const std::string launcher = buildScriptLauncher(scratch, "exec sleep 0.1\n", data);
  ASSERT_FALSE(launcher.empty());

  const std::string cannotWrite = "Error, failed to open '" + treeRoot(scratch) + "/t-";
  const std::string execFailed = "Error, couldn't launch child (exec): ";
  const int runs = stressRuns();
  std::atomic<int> next{0};
  std::mutex outcomesMutex;
  std::set<int> outcomes;

  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int run = next++; run < runs; run = next++) {
      const int signo = terminationSignals()[random() % terminationSignals().size()];
      // Mostly within unpacking and the program's 100 ms, some after them.
      const auto delay = std::chrono::microseconds(random() % 150'000);
      RunningProcess p = RunningProcess::start({.argv = {launcher}, .timeout = std::chrono::seconds(10)});
      const pid_t pid = p.pid();
      const std::string trace = "run " + std::to_string(run) + ", pid " + std::to_string(pid) + ", " +
                                sigabbrev_np(signo) + " after " +
                                std::to_string(delay.count()) + " us";
      if (waitForCaughtSignals(pid, terminationSignals(), std::chrono::seconds(10))) {
        std::this_thread::sleep_for(delay);
        p.sendSignal(signo);
      }
      ProcessResult r = p.wait();
      EXPECT_FALSE(r.timedOut) << trace << "\n" << r.describe();
      EXPECT_FALSE(r.signalled) << trace << "\n" << r.describe();
      const bool known = (r.exitedWith(0) && r.err.empty()) ||
                         (r.exitedWith(128 + SIGINT) && r.err.empty()) ||
                         (r.exitedWith(2) && (r.err.rfind(cannotWrite, 0) == 0 ||
                                              r.err.rfind(execFailed, 0) == 0));
      EXPECT_TRUE(known) << trace << "\n" << r.describe();
      std::string left;
      EXPECT_FALSE(treeLeftBy(scratch, pid, &left)) << trace << ": left " << left;
      std::lock_guard<std::mutex> lock(outcomesMutex);
      outcomes.insert(r.exitCode);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < PARALLEL_RUNS; ++i) workers.emplace_back(worker, 1000 + i);
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  std::string seen;
  for (int code : outcomes) seen += " " + std::to_string(code);
  RecordProperty("exit_codes", seen);
}

}  // namespace
}  // namespace zolvar::test

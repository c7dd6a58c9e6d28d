// A storm of termination requests: many launcher runs, eight at a time, each
// sent one to three of SIGINT, SIGQUIT and SIGTERM at random instants from the
// moment it blocks them to a little past its usual end. Whatever
// phase a request meets (unpacking 20 MiB, the program's run, the final
// removal), the run ends soon, by itself, with a status that phase allows,
// and leaves no tree and no unreaped process behind. The payload is cut into
// frames of 1 MiB; every other run unpacks it on worker threads, the others
// on the sequential path (ZOLVAR_THREADS=1).
//
// ZOLVAR_STORM_RUNS sets the number of runs (100 by default). The counts of
// the outcomes are printed at the end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/strace_support.h"
#include "tests/supervision_support.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

using std::chrono::microseconds;

int stormRuns() {
  const char* text = getenv("ZOLVAR_STORM_RUNS");
  if (text == nullptr || *text == '\0') return 100;
  return atoi(text);
}

constexpr int PARALLEL_RUNS = 8;
constexpr int PAYLOAD_FILES = 5;
constexpr size_t PAYLOAD_FILE_SIZE = 4 << 20;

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

std::map<std::string, std::string> threadsOfRun(int run) {
  if (run % 2 == 0) return {};
  return {{"ZOLVAR_THREADS", "1"}};
}

// From the launch to the end of an undisturbed run: a little more than from
// the moment the requests are blocked.
microseconds undisturbedRunTime(const std::string& launcher) {
  microseconds longest{0};
  for (int i = 0; i < 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RunningProcess p = RunningProcess::start({.argv = {launcher},
                                              .setEnvironment = threadsOfRun(i),
                                              .timeout = std::chrono::seconds(10)});
    ProcessResult r = p.wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    longest = std::max(longest, std::chrono::duration_cast<microseconds>(
                                    std::chrono::steady_clock::now() - start));
  }
  return longest;
}

TEST(SignalStress, EveryRunEndsSoonAndCleanly) {
  ScratchDir scratch;
  std::vector<AppFile> data;
  for (int i = 0; i < PAYLOAD_FILES; ++i) {
    data.push_back({"lib/part" + std::to_string(i), randomBytes(PAYLOAD_FILE_SIZE, i)});
  }
  const std::string launcher = buildLauncher(scratch, {"run", "#!/bin/sh\nexec sleep 0.1\n", 0755},
                                             data, {"--frame-size", "1048576"});
  ASSERT_FALSE(launcher.empty());
  const microseconds span = undisturbedRunTime(launcher) * 11 / 10;

  const std::string cannotWrite = "Error, failed to open '" + treeRoot(scratch) + "/t-";
  const std::string execFailed = "Error, couldn't launch child (exec): ";
  const int runs = stormRuns();
  std::atomic<int> next{0};
  std::atomic<int> signalsSent{0};
  std::mutex outcomesMutex;
  std::map<std::string, int> outcomes;

  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int run = next++; run < runs; run = next++) {
      const int requests = 1 + static_cast<int>(random() % 3);
      std::vector<int> signals;
      std::vector<microseconds> delays;
      for (int i = 0; i < requests; ++i) {
        signals.push_back(terminationSignals()[random() % terminationSignals().size()]);
        delays.push_back(microseconds(random() % span.count()));
      }
      std::sort(delays.begin(), delays.end());
      RunningProcess p = RunningProcess::start({.argv = {launcher},
                                                .setEnvironment = threadsOfRun(run),
                                                .timeout = std::chrono::seconds(10)});
      const pid_t pid = p.pid();
      const std::string path = run % 2 == 0 ? "threads: " : "sequential: ";
      std::string trace = "run " + std::to_string(run) + ", pid " + std::to_string(pid) + ":";
      for (int i = 0; i < requests; ++i) {
        trace += std::string(" ") + sigabbrev_np(signals[i]) + " at " +
                 std::to_string(delays[i].count()) + " us";
      }
      // A request before the launcher blocks it would meet the default action.
      // A launcher that has ended before this thread saw it block them (the
      // test was not scheduled meanwhile) ran undisturbed: it gets none.
      if (waitForBlockedSignals(pid, terminationSignals(), std::chrono::seconds(10))) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < requests; ++i) {
          std::this_thread::sleep_until(start + delays[i]);
          if (p.sendSignal(signals[i])) ++signalsSent;
        }
      } else if (processState(pid) != 'Z') {
        ADD_FAILURE() << trace << ": the requests were never blocked";
      }
      ProcessResult r = p.wait();
      EXPECT_FALSE(r.timedOut) << trace << "\n" << r.describe();
      EXPECT_FALSE(r.signalled) << trace << "\n" << r.describe();

      std::string outcome;
      if (r.exited && r.exitCode == 0 && r.err.empty()) {
        outcome = "exit 0";
      } else if (r.exited && r.exitCode == 128 + SIGINT && r.err.empty()) {
        outcome = "exit 130 (program interrupted)";
      } else if (r.exitedWith(2) && r.err.rfind(cannotWrite, 0) == 0 && r.errLines().size() == 2 &&
                 r.errLines()[1] == strerror(ENOENT)) {
        outcome = "exit 2 (entry cannot be written)";
      } else if (r.exitedWith(2) && r.err.rfind(execFailed, 0) == 0 &&
                 std::count(r.err.begin(), r.err.end(), '\n') == 1) {
        outcome = "exit 2 (program gone)";
      } else {
        outcome = "unexpected";
        ADD_FAILURE() << trace << "\n" << r.describe();
      }
      EXPECT_EQ(r.out, "") << trace;
      std::string left;
      EXPECT_FALSE(treeLeftBy(scratch, pid, &left)) << trace << ": left " << left;
      std::lock_guard<std::mutex> lock(outcomesMutex);
      ++outcomes[path + outcome];
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < PARALLEL_RUNS; ++i) workers.emplace_back(worker, 1000 + i);
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  // Every launcher was reaped; a zombie here would be one the runner lost.
  EXPECT_EQ(childrenOf(getpid()), std::vector<pid_t>{});

  std::string summary = "storm: " + std::to_string(runs) + " runs, " +
                        std::to_string(signalsSent.load()) + " requests, instants up to " +
                        std::to_string(span.count() / 1000) + " ms;";
  for (const auto& [outcome, count] : outcomes) {
    summary += " " + outcome + ": " + std::to_string(count) + ";";
  }
  std::printf("%s\n", summary.c_str());
  RecordProperty("outcomes", summary);
}

}  // namespace
}  // namespace zolvar::test

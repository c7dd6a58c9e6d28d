// The attacker's side of the security tests: a second user, and a launcher
// held still by strace at the instant an attack needs, so that a swap of
// directories happens exactly there and not by luck.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/strace_support.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

inline const char* const SETPRIV = "/usr/bin/setpriv";

// "nobody", when the test runs as root and can switch to it; otherwise
// nothing, with the reason in `why`.
inline std::optional<OtherUser> otherUser(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to act as a second user";
    return std::nullopt;
  }
  if (access(SETPRIV, X_OK) != 0) {
    why = "setpriv is not installed";
    return std::nullopt;
  }
  struct passwd* entry = getpwnam("nobody");
  if (entry == nullptr) {
    why = "there is no user nobody";
    return std::nullopt;
  }
  return OtherUser{entry->pw_uid, entry->pw_gid};
}

// The same, when strace can also hold a run here.
inline std::optional<OtherUser> otherUserAndStrace(std::string& why) {
  std::optional<OtherUser> user = otherUser(why);
  if (!user) return std::nullopt;
  why = straceUnusable(stracePath());
  if (!why.empty()) return std::nullopt;
  return user;
}

// Runs a shell script as `user`.
inline ProcessResult runAs(const OtherUser& user, const std::string& script) {
  return runProcess(
      {.argv = {SETPRIV, "--reuid=" + std::to_string(user.uid),
                "--regid=" + std::to_string(user.gid), "--clear-groups", "/bin/sh", "-c", script}});
}

// Where a run is stopped: right after the call on the line `linesBefore`
// above the first trace line that matches `match`, counted from the first
// line that matches `after` (from the start when empty).
struct StopAt {
  std::string after;
  std::string match;
  int linesBefore = 0;
};

struct CallInstant {
  std::string syscall;
  int nth = 0;
};

inline std::optional<CallInstant> findInstant(const std::string& traceFile, const StopAt& at) {
  std::ifstream trace(traceFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(trace, line);) {
    if (!callName(line).empty() && line.rfind("---", 0) != 0) lines.push_back(line);
  }
  const std::regex after(at.after);
  const std::regex match(at.match);
  bool counting = at.after.empty();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!counting && std::regex_search(lines[i], after)) counting = true;
    if (!counting || !std::regex_search(lines[i], match)) continue;
    if (i < static_cast<size_t>(at.linesBefore)) return std::nullopt;
    const size_t chosen = i - static_cast<size_t>(at.linesBefore);
    const std::string call = callName(lines[chosen]);
    int nth = 0;
    for (size_t j = 0; j <= chosen; ++j) nth += callName(lines[j]) == call ? 1 : 0;
    return CallInstant{call, nth};
  }
  return std::nullopt;
}

struct StoppedRun {
  ProcessResult result;
  // False when the run never reached the instant; `whileStopped` did not run.
  bool stopped = false;
  // With several instants: how many the run reached, in order.
  size_t stops = 0;
};

inline size_t occurrencesIn(const std::string& path, const std::string& text) {
  std::ifstream file(path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t count = 0;
  for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
    ++count;
  }
  return count;
}

inline bool fileContains(const std::string& path, const std::string& text) {
  return occurrencesIn(path, text) > 0;
}

// One instant of a run and what is done while the run is held there.
struct Stop {
  StopAt at;
  std::function<void()> whileStopped;
};

// Runs options.argv (a launcher first) under strace. A first traced run
// finds the instants, each of another call; a second run is stopped by
// SIGSTOP right after each of them in turn, its `whileStopped` acts on the
// stopped run, and the run goes on. The result counts the instants reached;
// when the first run never reaches one, its result is the outcome.
// `afterProbe` undoes what the first run left that the second must not find.
inline StoppedRun runStoppedAtEach(const ScratchDir& scratch, ProcessOptions options,
                                   const std::vector<Stop>& stops,
                                   const std::function<void()>& afterProbe = {}) {
  const std::string strace = stracePath();
  const std::string launcher = options.argv.at(0);
  skipLeakCheck(options);
  const std::string probeTrace = scratch / "probe.trace";
  ProcessOptions probe = options;
  probe.argv.insert(probe.argv.begin(), {strace, "-qq", "-o", probeTrace});
  ProcessResult first = runProcess(probe);
  std::vector<CallInstant> instants;
  std::string calls;
  for (const Stop& stop : stops) {
    std::optional<CallInstant> instant = findInstant(probeTrace, stop.at);
    if (!instant) return {first, false, 0};
    for (const CallInstant& earlier : instants) {
      if (earlier.syscall == instant->syscall) {
        ADD_FAILURE() << "two instants at calls of one kind: " << instant->syscall;
        return {first, false, 0};
      }
    }
    instants.push_back(*instant);
    calls += (calls.empty() ? "" : ",") + instant->syscall;
  }
  if (afterProbe) afterProbe();

  const std::string stopTrace = scratch / "stop.trace";
  std::vector<std::string> tracing = {strace, "-qq", "-o", stopTrace, "-e", "trace=" + calls};
  for (const CallInstant& instant : instants) {
    tracing.insert(tracing.end(), {"-e", "inject=" + instant.syscall + ":signal=SIGSTOP:when=" +
                                             std::to_string(instant.nth)});
  }
  options.argv.insert(options.argv.begin(), tracing.begin(), tracing.end());
  RunningProcess tracer = RunningProcess::start(options);
  size_t reached = 0;
  for (const Stop& stop : stops) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (occurrencesIn(stopTrace, "--- stopped by SIGSTOP ---") <= reached) {
      const char state = processState(tracer.pid());
      if (state == 'Z' || state == '\0') return {tracer.wait(), reached > 0, reached};
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the run never stopped at " << instants[reached].syscall << " #"
                      << instants[reached].nth;
        return {tracer.wait(), reached > 0, reached};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.whileStopped();
    ++reached;
    for (pid_t candidate : childrenOf(tracer.pid())) {
      if (executableOf(candidate) == launcher) kill(candidate, SIGCONT);
    }
  }
  return {tracer.wait(), true, reached};
}

// The same with one instant; a run that never reaches it is not stopped.
inline StoppedRun runStoppedAt(const ScratchDir& scratch, ProcessOptions options, const StopAt& at,
                               const std::function<void()>& whileStopped) {
  return runStoppedAtEach(scratch, std::move(options), {{at, whileStopped}});
}

}  // namespace zolvar::test

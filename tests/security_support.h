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

// The leak check at the end of a sanitized run cannot work under a tracer,
// nor with no descriptor to spare.
inline void skipLeakCheck(ProcessOptions& options) {
  if (!sanitizerBuild()) return;
  const char* inherited = getenv("ASAN_OPTIONS");
  options.setEnvironment["ASAN_OPTIONS"] =
      std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0";
}

struct StoppedRun {
  ProcessResult result;
  // False when the run never reached the instant; `whileStopped` did not run.
  bool stopped = false;
};

inline bool fileContains(const std::string& path, const std::string& text) {
  std::ifstream file(path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

// Runs options.argv (a launcher first) under strace. A first traced run
// finds the instant; when it gets there, a second run is stopped by SIGSTOP
// right after that call, `whileStopped` acts on the stopped run, and the run
// goes on. When the first run never reaches the instant, its result is the
// outcome.
inline StoppedRun runStoppedAt(const ScratchDir& scratch, ProcessOptions options, const StopAt& at,
                               const std::function<void()>& whileStopped) {
  const std::string strace = stracePath();
  const std::string launcher = options.argv.at(0);
  skipLeakCheck(options);
  const std::string probeTrace = scratch / "probe.trace";
  ProcessOptions probe = options;
  probe.argv.insert(probe.argv.begin(), {strace, "-qq", "-o", probeTrace});
  ProcessResult first = runProcess(probe);
  std::optional<CallInstant> instant = findInstant(probeTrace, at);
  if (!instant) return {first, false};

  const std::string stopTrace = scratch / "stop.trace";
  const std::string call = instant->syscall;
  options.argv.insert(options.argv.begin(),
                      {strace, "-qq", "-o", stopTrace, "-e", "trace=" + call, "-e",
                       "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(instant->nth)});
  RunningProcess tracer = RunningProcess::start(options);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fileContains(stopTrace, "--- stopped by SIGSTOP ---")) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "the run never stopped at " << call << " #" << instant->nth;
      return {tracer.wait(), false};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  whileStopped();
  for (pid_t candidate : childrenOf(tracer.pid())) {
    if (executableOf(candidate) == launcher) kill(candidate, SIGCONT);
  }
  return {tracer.wait(), true};
}

}  // namespace zolvar::test

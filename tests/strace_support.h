// strace as the test's instrument for instants: it finds which call of a kind
// a run makes at the moment that matters, and holds or signals the launcher
// right there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"

namespace zolvar::test {

// The leak check at the end of a sanitized run cannot work under a tracer,
// nor with no descriptor to spare.
inline void skipLeakCheck(ProcessOptions& options) {
  if (!sanitizerBuild()) return;
  const char* inherited = getenv("ASAN_OPTIONS");
  options.setEnvironment["ASAN_OPTIONS"] =
      std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0";
}

inline std::string stracePath() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// Why strace cannot be used here, or empty.
inline std::string straceUnusable(const std::string& strace) {
  if (strace.empty()) return "strace is not installed";
  ProcessResult r = runProcess({.argv = {strace, "-qq", "-o", "/dev/null", "/bin/true"}});
  if (!r.exitedWith(0)) return "strace cannot trace here (ptrace refused?): " + r.err;
  return {};
}

// The call a trace line shows ("openat" for "openat(AT_FDCWD, ...").
inline std::string callName(const std::string& line) {
  const size_t paren = line.find('(');
  return paren == std::string::npos ? std::string() : line.substr(0, paren);
}

inline std::string executableOf(pid_t pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// The traced run of `launcher`, a child of the tracer (strace starts
// short-lived processes of its own first); -1 when none came in 20 s.
inline pid_t tracedLauncher(pid_t tracer, const std::string& launcher) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    for (pid_t candidate : childrenOf(tracer)) {
      if (executableOf(candidate) == launcher) return candidate;
    }
  }
  return -1;
}

// How many threads the process has (the entries of /proc/PID/task).
inline int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// The first field of /proc/PID/syscall: the call the task is stopped in.
inline std::optional<long> currentCall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number;
  if (!(file >> number)) return std::nullopt;
  return number;
}

// The state letter of /proc/PID/stat ('t' or 'T' when stopped), or 0.
inline char processState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

}  // namespace zolvar::test

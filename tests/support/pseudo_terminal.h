// Runs a program on a new pseudo-terminal that is its controlling terminal,
// as when a user starts a launcher from an interactive shell: the program is
// the session leader, its process group is the terminal's foreground group,
// and typing the interrupt character makes the kernel send SIGINT (with
// SI_KERNEL) to the whole group.
//
// The terminal is set up without echo and without output translation, so
// what the program writes arrives unchanged (no "\r\n"). Standard input,
// output and error are all the terminal; `out` of the result holds
// everything it wrote, `err` stays empty. `stdinText` of the options is
// typed at the start.
//
//   TerminalProcess t = TerminalProcess::start({.argv = {launcher}});
//   ASSERT_TRUE(t.waitForOutput("ready\n"));
//   t.sendInterrupt();
//   ProcessResult r = t.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "tests/support/process_runner.h"

namespace zolvar::test {

class TerminalProcess {
 public:
  // Fails the current test (pid() == -1) when no terminal can be had.
  static TerminalProcess start(const ProcessOptions& options);

  TerminalProcess(TerminalProcess&& other) noexcept;
  TerminalProcess& operator=(TerminalProcess&& other) noexcept;
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;
  ~TerminalProcess();

  pid_t pid() const {
    return pid_;
  }
  // Bytes typed at the terminal.
  bool type(std::string_view bytes);
  // The terminal's interrupt character (^C unless changed).
  bool sendInterrupt();
  // The terminal's quit character (^\).
  bool sendQuit();

  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& outSoFar() const {
    return result_.out;
  }

  // Waits for the end or the timeout; kills the session's group afterwards.
  ProcessResult wait();

 private:
  TerminalProcess() = default;
  void pump(std::chrono::milliseconds slice);
  bool typeControlCharacter(int index);
  void killGroupAndReap();

  pid_t pid_ = -1;
  int masterFd_ = -1;
  bool reaped_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds drainAfterExit_{0};
  ProcessResult result_;
};

ProcessResult runInPseudoTerminal(const ProcessOptions& options);

}  // namespace zolvar::test

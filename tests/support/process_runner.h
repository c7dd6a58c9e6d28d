// Runs a program as a child of the test, the way a user's shell would start a
// launcher, and records what it did.
//
// The child gets its own process group, so a timeout can kill the launcher
// together with the program it started. Standard output and standard error
// are captured separately; standard input is the given text or /dev/null.
//
//   ProcessResult r = runProcess({.argv = {launcher, "a", ""}});
//   EXPECT_TRUE(r.exitedWith(0)) << r.describe();
//
// For a test that acts on a running launcher:
//
//   RunningProcess p = RunningProcess::start(options);
//   ASSERT_TRUE(waitForCaughtSignals(p.pid(), {SIGINT, SIGTERM}));
//   p.sendSignal(SIGTERM);
//   ProcessResult r = p.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolvar::test {

enum class Disposition { Default, Ignore };

struct ProcessOptions {
  // argv[0] is also the program, run without a search of PATH, unless
  // `program` names another file (to pass an unusual argument zero).
  std::vector<std::string> argv;
  std::string program;

  // Applied to a copy of the test's environment: removals first, then
  // additions. With clearEnvironment only `setEnvironment` is passed.
  std::map<std::string, std::string> setEnvironment;
  std::vector<std::string> unsetEnvironment;
  bool clearEnvironment = false;

  std::optional<std::string> workingDirectory;
  // Written to the child's standard input, which is then closed; without it
  // standard input is /dev/null.
  std::optional<std::string> stdinText;
  std::optional<mode_t> umask;
  // Runs the child as this user, with a group of the same number.
  std::optional<uid_t> asUser;

  // Set in the child before exec. Every other signal starts at its default
  // action with an empty signal mask, whatever the test process has.
  std::map<int, Disposition> signalDispositions;
  std::vector<int> blockedSignals;

  // On expiry the whole process group is killed and the result says so.
  std::chrono::milliseconds timeout{60'000};
  // Once the child has ended, how long to keep reading output that a
  // leftover process of its group still holds open; then the group is killed.
  std::chrono::milliseconds drainAfterExit{2'000};
};

struct ProcessResult {
  std::string out;
  std::string err;
  bool timedOut = false;
  bool exited = false;
  int exitCode = -1;
  bool signalled = false;
  int signal = 0;
  int rawStatus = 0;

  bool exitedWith(int code) const {
    return exited && exitCode == code;
  }
  bool killedBy(int signo) const {
    return signalled && signal == signo;
  }
  // The status and both streams, for a failure message.
  std::string describe() const;
  // Lines of `err`, without their newlines.
  std::vector<std::string> errLines() const;
};

// The uid that unprivileged runs use when the tests run as root.
constexpr uid_t UNPRIVILEGED_UID = 65534;

class RunningProcess {
 public:
  // Fails the current test (and returns a process with pid() == -1) when the
  // program cannot be started at all; an exec failure shows as exit 127 with
  // the reason on standard error.
  static RunningProcess start(const ProcessOptions& options);

  RunningProcess(RunningProcess&& other) noexcept;
  RunningProcess& operator=(RunningProcess&& other) noexcept;
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  // A process that nobody waited for is killed with its group.
  ~RunningProcess();

  pid_t pid() const {
    return pid_;
  }
  bool sendSignal(int signo) const;
  bool sendSignalToGroup(int signo) const;

  // Reads output until `text` has appeared on standard output (or standard
  // error), the child has ended, or the time is up. True when it appeared.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForError(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& outSoFar() const {
    return result_.out;
  }
  const std::string& errSoFar() const {
    return result_.err;
  }

  // Waits for the end (or the timeout given at start) and returns everything.
  ProcessResult wait();

 private:
  RunningProcess() = default;
  // Reads what is available, waiting at most `slice`; notes the child's end.
  void pump(std::chrono::milliseconds slice);
  bool waitForText(const std::string* stream, const std::string& text,
                   std::chrono::milliseconds timeout);
  void feedInput();
  void killGroupAndReap();
  void closePipes();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  std::string pendingInput_;
  size_t inputWritten_ = 0;
  bool reaped_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds drainAfterExit_{0};
  ProcessResult result_;
};

ProcessResult runProcess(const ProcessOptions& options);

// Waits until /proc/PID/status lists every one of `signals` in SigCgt, that
// is, the process has installed handlers for them. False on timeout or when
// the process is gone.
bool waitForCaughtSignals(pid_t pid, const std::vector<int>& signals,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same for SigBlk, the main thread's mask: the process has blocked them
// (to take them where it waits).
bool waitForBlockedSignals(pid_t pid, const std::vector<int>& signals,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The process ids whose parent is `pid` (from /proc/PID/task/*/children).
std::vector<pid_t> childrenOf(pid_t pid);

// Waits until `pid` has at least one child and returns the first; -1 on timeout.
pid_t waitForChildOf(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Decodes a wait status into the fields of a result.
void decodeWaitStatus(int status, ProcessResult& result);

// Kills the process group of pid and, unless already done, reaps pid into result.
void killGroupAndReap(pid_t pid, bool& reaped, ProcessResult& result);

namespace detail {
// The child's environment as "NAME=value" texts.
std::vector<std::string> environmentFor(const ProcessOptions& options);
// Pointers into `strings`, ending with a null entry, for execve.
std::vector<char*> pointerVector(std::vector<std::string>& strings);
// In the child after fork: signal dispositions, mask and umask from options.
// Uses only async-signal-safe calls.
void applyChildSettings(const ProcessOptions& options);
// In the child: changes directory when asked and execs; on failure writes
// the reason to standard error and ends with 127.
// Appends what a non-blocking descriptor has; closes it (fd = -1) at its
// end or on an error such as the EIO of a terminal whose other side is gone.
void readAvailable(int& fd, std::string& sink);
[[noreturn]] void execOrExit(const ProcessOptions& options, const char* program, char* const* argv,
                             char* const* envp);
}  // namespace detail

}  // namespace zolvar::test

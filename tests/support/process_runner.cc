/*
 * Starts a child in its own process group, feeds its input, collects its two output streams and
 * records how it ended. RunningProcess::start prepares everything before the fork; afterwards pump
 * does the work in short slices, moving data through non-blocking pipes and checking for the
 * child's end. The text waits and wait() are loops around pump, and wait() finishes by killing
 * what is left of the group. The flags reaped_ and finished_ keep a child from being reaped twice.
 * The remaining functions poll /proc to learn when another process is ready for a signal or has a
 * child.
 */
#include "tests/support/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace zolvar::test {
namespace detail {

std::vector<std::string> environmentFor(const ProcessOptions& options) {
  std::vector<std::string> entries;
  if (!options.clearEnvironment) {
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  auto removeName = [&entries](const std::string& name) {
    std::erase_if(entries, [&name](const std::string& entry) {
      // The '=' must follow the name directly: removing "PATH" leaves "PATHEXT=x", whose character
      // at index 4 is 'E'.
      return entry.size() > name.size() && entry[name.size()] == '=' &&
             entry.compare(0, name.size(), name) == 0;
    });
  };
  for (const std::string& name : options.unsetEnvironment) removeName(name);
  for (const auto& [name, value] : options.setEnvironment) {
    // Dropping the inherited entry first leaves one value for the name, so the child cannot pick
    // up the old one.
    removeName(name);
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The pointers refer to the strings' own buffers, so the vector passed in must outlive them and
// stay unchanged until execve.
std::vector<char*> pointerVector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void applyChildSettings(const ProcessOptions& options) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  // An ignored signal stays ignored across exec, so without this reset the child would inherit the
  // test's own SIG_IGN for SIGPIPE.
  for (int signo = 1; signo < NSIG; ++signo) {
    // The kernel refuses a new action for these two signals.
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    sigaction(signo, &defaultAction, nullptr);
  }
  for (const auto& [signo, disposition] : options.signalDispositions) {
    struct sigaction action {};
    action.sa_handler = disposition == Disposition::Ignore ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int signo : options.blockedSignals) sigaddset(&mask, signo);
  // Replaces the mask instead of adding to it, because a mask inherited from the test would also
  // survive exec.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (options.umask) umask(*options.umask);
  // The group goes first: once setuid has given up root, setgid would no longer be permitted.
  // Status 125 tells this failure apart from the 127 of a failed chdir or exec.
  if (options.asUser && (setgid(*options.asUser) != 0 || setuid(*options.asUser) != 0)) _exit(125);
}

namespace {
[[noreturn]] void failInChild(const char* what) {
  // The reason is taken before the first write, which could change errno.
  const char* reason = strerror(errno);
  ssize_t ignored = write(STDERR_FILENO, what, strlen(what));
  ignored = write(STDERR_FILENO, reason, strlen(reason));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(127);
}
}  // namespace

// The directory changes before the exec, so a relative program path is resolved from the new
// directory. execve returns only on failure, which is why the last call needs no condition.
void execOrExit(const ProcessOptions& options, const char* program, char* const* argv,
                char* const* envp) {
  if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0) {
    failInChild("chdir failed: ");
  }
  execve(program, argv, envp);
  failInChild("exec failed: ");
}

// Reads until the descriptor would block, so it must be non-blocking or the loop would hang on a
// quiet child. The caller's fd becomes -1 once the stream is over, which the other methods use as
// the sign that there is nothing more to read.
void readAvailable(int& fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      sink.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
    return;
  }
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void execInChild(const ProcessOptions& options, const char* program, char* const* argv,
                              char* const* envp, int stdinFd, int outFd, int errFd) {
  // The child leads its own group, so signalling the negative pid reaches it and the descendants
  // that stay in that group.
  setpgid(0, 0);
  detail::applyChildSettings(options);
  // The duplicates do not carry close-on-exec, so the three standard streams survive the exec
  // while the original pipe ends close.
  dup2(stdinFd, STDIN_FILENO);
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  detail::execOrExit(options, program, argv, envp);
}

// Signal n is bit n-1, as in the masks of /proc: SIGINT (2) gives 0x2 and SIGTERM (15) gives
// 0x4000, together 0x4002.
uint64_t signalBits(const std::vector<int>& signals) {
  uint64_t bits = 0;
  for (int signo : signals) bits |= uint64_t{1} << (signo - 1);
  return bits;
}

}  // namespace

void killGroupAndReap(pid_t pid, bool& reaped, ProcessResult& result) {
  // Negating 0 would signal the test's own group, and negating -1 would address process 1.
  if (pid <= 0) return;
  // Sent even when the leader has been reaped, since programs it started may still be running in
  // the group.
  kill(-pid, SIGKILL);
  if (reaped) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
  decodeWaitStatus(status, result);
}

// A raw status of 0x0300 gives exitCode 3 and signal 0; a raw status of 9 gives signal 9 and
// exitCode -1. The unused field is reset, so a result does not mix both outcomes.
void decodeWaitStatus(int status, ProcessResult& result) {
  result.rawStatus = status;
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signalled = WIFSIGNALED(status);
  result.signal = result.signalled ? WTERMSIG(status) : 0;
}

std::string ProcessResult::describe() const {
  std::ostringstream text;
  // A prefix, not an outcome of its own: a child killed at its deadline reads "timed out; killed
  // by signal 9", followed by the signal's name.
  if (timedOut) text << "timed out; ";
  if (exited) {
    text << "exited with " << exitCode;
  } else if (signalled) {
    text << "killed by signal " << signal << " (" << strsignal(signal) << ")";
  } else {
    text << "not ended (status " << rawStatus << ")";
  }
  text << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n---";
  return text.str();
}

// A last line without a newline still counts, and empty text gives no lines.
std::vector<std::string> ProcessResult::errLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(err);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// The argument and environment arrays are built before the fork, so the child has no need to
// allocate memory between fork and exec. On an early return the process keeps pid -1, and wait()
// then hands back an empty result.
RunningProcess RunningProcess::start(const ProcessOptions& options) {
  RunningProcess process;
  if (options.argv.empty()) {
    ADD_FAILURE() << "runProcess needs at least argument zero";
    return process;
  }
  // A child that closes its standard input early must not end the test.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> argvCopy = options.argv;
  std::vector<std::string> environment = detail::environmentFor(options);
  std::vector<char*> argv = detail::pointerVector(argvCopy);
  std::vector<char*> envp = detail::pointerVector(environment);
  const std::string program = options.program.empty() ? options.argv[0] : options.program;

  int outPipe[2];
  int errPipe[2];
  int inPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs the test starts. A stray copy of a write
  // end would hold the stream open after this child has ended.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return process;
  }
  int stdinFd;
  if (options.stdinText) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return process;
    }
    stdinFd = inPipe[0];
  } else {
    stdinFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return process;
  }
  if (pid == 0) {
    execInChild(options, program.c_str(), argv.data(), envp.data(), stdinFd, outPipe[1],
                errPipe[1]);
  }
  // Set from both sides so that a signal to the group cannot come too early.
  setpgid(pid, pid);
  // The parent must drop its copies of the child's ends; with its own write ends open, it would
  // never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  close(stdinFd);
  // Only the parent's ends become non-blocking; the child sees ordinary blocking pipes.
  fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

  process.pid_ = pid;
  if (options.stdinText) {
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    process.inFd_ = inPipe[1];
    process.pendingInput_ = *options.stdinText;
    // A short text is written and the pipe closed right here; the rest of a longer one follows
    // from pump.
    process.feedInput();
  }
  process.outFd_ = outPipe[0];
  process.errFd_ = errPipe[0];
  process.deadline_ = Clock::now() + options.timeout;
  process.drainAfterExit_ = options.drainAfterExit;
  return process;
}

RunningProcess::RunningProcess(RunningProcess&& other) noexcept {
  *this = std::move(other);
}

// Whatever this object still runs is killed and its pipes closed before it takes over the other's.
// The source is left with pid -1, closed descriptors and finished_ set, so its destructor neither
// kills the child nor closes the moved pipes.
RunningProcess& RunningProcess::operator=(RunningProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pid_ > 0 && !finished_) killGroupAndReap();
  closePipes();
  pid_ = std::exchange(other.pid_, -1);
  outFd_ = std::exchange(other.outFd_, -1);
  errFd_ = std::exchange(other.errFd_, -1);
  inFd_ = std::exchange(other.inFd_, -1);
  pendingInput_ = std::move(other.pendingInput_);
  inputWritten_ = other.inputWritten_;
  reaped_ = other.reaped_;
  finished_ = std::exchange(other.finished_, true);
  deadline_ = other.deadline_;
  drainAfterExit_ = other.drainAfterExit_;
  result_ = std::move(other.result_);
  return *this;
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !finished_) killGroupAndReap();
  closePipes();
}

bool RunningProcess::sendSignal(int signo) const {
  // After the child is reaped its pid may be given to an unrelated process, so no signal is sent
  // from then on.
  return pid_ > 0 && !reaped_ && kill(pid_, signo) == 0;
}

bool RunningProcess::sendSignalToGroup(int signo) const {
  // There is no check of reaped_, because members of the group can outlive its leader.
  return pid_ > 0 && kill(-pid_, signo) == 0;
}

// The text goes in as the child reads it, so a large one cannot block the test.
void RunningProcess::feedInput() {
  while (inFd_ >= 0 && inputWritten_ < pendingInput_.size()) {
    ssize_t count =
        write(inFd_, pendingInput_.data() + inputWritten_, pendingInput_.size() - inputWritten_);
    if (count < 0 && errno == EINTR) continue;
    // The pipe is full; pump calls again when poll reports activity, and inputWritten_ marks where
    // to resume.
    if (count < 0 && errno == EAGAIN) return;
    if (count <= 0) break;
    inputWritten_ += static_cast<size_t>(count);
  }
  // Reached when everything is written, when the text is empty, or when the child has closed its
  // input. Closing the pipe is what gives the child its end of file.
  if (inFd_ >= 0) close(inFd_);
  inFd_ = -1;
}

void RunningProcess::pump(std::chrono::milliseconds slice) {
  pollfd fds[3];
  nfds_t count = 0;
  if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
  if (inFd_ >= 0) fds[count++] = {inFd_, POLLOUT, 0};
  // Short slices while the child runs: its end is noticed by waitpid below.
  int wait = static_cast<int>(std::max<int64_t>(0, slice.count()));
  // The child's exit does not by itself wake poll, so a running child is checked at least about
  // every 10 ms even if the caller allows 50.
  if (!reaped_) wait = std::min(wait, 10);
  int ready = poll(fds, count, wait);
  if (ready > 0) {
    // Both streams are tried whichever one was ready, which costs nothing more than an EAGAIN on
    // the quiet one.
    if (outFd_ >= 0) detail::readAvailable(outFd_, result_.out);
    if (errFd_ >= 0) detail::readAvailable(errFd_, result_.err);
    feedInput();
  }
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      decodeWaitStatus(status, result_);
    }
  }
}

bool RunningProcess::waitForText(const std::string* stream, const std::string& text,
                                 std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // The search covers everything captured since the start and comes before the end checks, so
    // text that arrived earlier is found even after the child has ended.
    if (stream->find(text) != std::string::npos) return true;
    // A reaped child alone is not enough to give up: unread output may still sit in the pipes
    // until both are closed.
    if (finished_ || (reaped_ && outFd_ < 0 && errFd_ < 0)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

bool RunningProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(&result_.out, text, timeout);
}

bool RunningProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(&result_.err, text, timeout);
}

void RunningProcess::killGroupAndReap() {
  zolvar::test::killGroupAndReap(pid_, reaped_, result_);
}

void RunningProcess::closePipes() {
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  if (inFd_ >= 0) close(inFd_);
  outFd_ = errFd_ = inFd_ = -1;
}

// Runs in two phases: until the child is reaped the deadline applies, afterwards the drain period
// does. With the default of 2000 ms, a child that exits 0 but leaves a background process holding
// its output returns after about two seconds with exit code 0, not as a timeout. A later call
// returns the stored result.
ProcessResult RunningProcess::wait() {
  if (pid_ <= 0 || finished_) return result_;
  std::optional<Clock::time_point> drainUntil;
  for (;;) {
    const auto now = Clock::now();
    if (!reaped_ && now >= deadline_) {
      result_.timedOut = true;
      break;
    }
    if (reaped_) {
      if (outFd_ < 0 && errFd_ < 0) break;
      // The drain period starts when this loop first sees the child reaped, not at the child's
      // start.
      if (!drainUntil) drainUntil = now + drainAfterExit_;
      if (now >= *drainUntil) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        (reaped_ ? *drainUntil : deadline_) - now);
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  // Leaves no process of the group behind, whichever way the loop ended.
  killGroupAndReap();
  // Output still buffered in the pipes remains readable after the kill, so it is collected before
  // they are closed.
  if (outFd_ >= 0) detail::readAvailable(outFd_, result_.out);
  if (errFd_ >= 0) detail::readAvailable(errFd_, result_.err);
  closePipes();
  finished_ = true;
  return result_;
}

ProcessResult runProcess(const ProcessOptions& options) {
  RunningProcess process = RunningProcess::start(options);
  return process.wait();
}

namespace {

// Waits until the mask that /proc/PID/status shows in `field` holds all of
// `signals`.
bool waitForSignalMask(pid_t pid, const std::string& field, const std::vector<int>& signals,
                       std::chrono::milliseconds timeout) {
  const uint64_t wanted = signalBits(signals);
  const auto until = Clock::now() + timeout;
  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    std::ifstream status(statusPath);
    if (!status) return false;
    std::string line;
    while (std::getline(status, line)) {
      // A zombie still has a status file but will never change its mask, so waiting longer is
      // pointless.
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
      if (line.rfind(field + ":", 0) == 0) {
        // The mask is hexadecimal text after the colon; stoull skips the tab in front of it.
        uint64_t mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
        // Further signals in the mask do no harm: for a wanted 0x4002, a mask of 0x4003 is
        // accepted.
        if ((mask & wanted) == wanted) return true;
      }
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool waitForCaughtSignals(pid_t pid, const std::vector<int>& signals,
                          std::chrono::milliseconds timeout) {
  return waitForSignalMask(pid, "SigCgt", signals, timeout);
}

bool waitForBlockedSignals(pid_t pid, const std::vector<int>& signals,
                           std::chrono::milliseconds timeout) {
  return waitForSignalMask(pid, "SigBlk", signals, timeout);
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* tasks = opendir(taskDir.c_str())) {
    while (dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      // The kernel lists children per thread, so the lists of all threads are joined to cover
      // those forked outside the main one.
      std::ifstream list(taskDir + "/" + task->d_name + "/children");
      pid_t child;
      while (list >> child) children.push_back(child);
    }
    closedir(tasks);
  }
  // Sorted by number, so the first entry is the lowest pid, which need not be the oldest child.
  std::sort(children.begin(), children.end());
  return children;
}

pid_t waitForChildOf(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    std::vector<pid_t> children = childrenOf(pid);
    if (!children.empty()) return children.front();
    // Checked after the look at /proc, so even a timeout of zero finds a child that already
    // exists.
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace zolvar::test

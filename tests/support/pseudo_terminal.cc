/*
 * Runs a child program as leader of a new session on a pseudo-terminal and collects its output
 * through the master descriptor. start() opens the pair, forks and sets the deadline; type(),
 * waitForOutput() and wait() call pump() as they loop, which reads output into result_ and notices
 * the exit. wait() ends the run by killing the group, reading what is left and closing the master;
 * later calls return the stored result. Move assignment and the destructor kill and close a run
 * that was not waited for.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace zolvar::test {
namespace {

using Clock = std::chrono::steady_clock;

// Both descriptors must be -1 on entry: on failure the caller closes whatever was opened, and
// slave stays untouched when an earlier step fails.
bool openTerminalPair(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  if (grantpt(master) != 0 || unlockpt(master) != 0) return false;
  const char* name = ptsname(master);
  if (name == nullptr) return false;
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  termios settings;
  if (tcgetattr(slave, &settings) != 0) return false;
  // With echo on, typed bytes would come back through the master and mix with the program's
  // output. ISIG is what turns the interrupt and quit characters into signals.
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
  settings.c_lflag |= ISIG;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  return tcsetattr(slave, TCSANOW, &settings) == 0;
}

}  // namespace

TerminalProcess TerminalProcess::start(const ProcessOptions& options) {
  TerminalProcess process;
  if (options.argv.empty()) {
    ADD_FAILURE() << "runInPseudoTerminal needs at least argument zero";
    return process;
  }
  int master = -1;
  int slave = -1;
  if (!openTerminalPair(master, slave)) {
    ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    return process;
  }
  std::vector<std::string> argvCopy = options.argv;
  std::vector<std::string> environment = detail::environmentFor(options);
  std::vector<char*> argv = detail::pointerVector(argvCopy);
  std::vector<char*> envp = detail::pointerVector(environment);
  const std::string program = options.program.empty() ? options.argv[0] : options.program;

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(master);
    close(slave);
    return process;
  }
  if (pid == 0) {
    // Only a session leader without a controlling terminal can take one, so setsid comes before
    // TIOCSCTTY. It also makes the child's pid its process group id.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    detail::applyChildSettings(options);
    // The copies made by dup2 lack close-on-exec, so they survive the exec while the original
    // master and slave descriptors close.
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    detail::execOrExit(options, program.c_str(), argv.data(), envp.data());
  }
  // The master reports the end of output only once no slave descriptor is open.
  close(slave);
  fcntl(master, F_SETFL, O_NONBLOCK);
  process.pid_ = pid;
  process.masterFd_ = master;
  process.deadline_ = Clock::now() + options.timeout;
  process.drainAfterExit_ = options.drainAfterExit;
  if (options.stdinText) process.type(*options.stdinText);
  return process;
}

TerminalProcess::TerminalProcess(TerminalProcess&& other) noexcept {
  *this = std::move(other);
}

TerminalProcess& TerminalProcess::operator=(TerminalProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pid_ > 0 && !finished_) killGroupAndReap();
  if (masterFd_ >= 0) close(masterFd_);
  pid_ = std::exchange(other.pid_, -1);
  masterFd_ = std::exchange(other.masterFd_, -1);
  reaped_ = other.reaped_;
  finished_ = std::exchange(other.finished_, true);
  deadline_ = other.deadline_;
  drainAfterExit_ = other.drainAfterExit_;
  result_ = std::move(other.result_);
  return *this;
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0 && !finished_) killGroupAndReap();
  if (masterFd_ >= 0) close(masterFd_);
}

bool TerminalProcess::type(std::string_view bytes) {
  if (masterFd_ < 0) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = write(masterFd_, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    // The terminal takes no more input for now. Reading output here lets a child that is itself
    // blocked on writing go on and read what was typed.
    if (count < 0 && errno == EAGAIN) {
      pump(std::chrono::milliseconds(5));
      continue;
    }
    if (count <= 0) return false;
    written += static_cast<size_t>(count);
  }
  return true;
}

// The character is looked up on each call, so a program that has redefined it still gets the right
// one; index is a c_cc slot such as VINTR.
bool TerminalProcess::typeControlCharacter(int index) {
  termios settings;
  if (masterFd_ < 0 || tcgetattr(masterFd_, &settings) != 0) return false;
  char character = static_cast<char>(settings.c_cc[index]);
  return type(std::string_view(&character, 1));
}

bool TerminalProcess::sendInterrupt() {
  return typeControlCharacter(VINTR);
}

bool TerminalProcess::sendQuit() {
  return typeControlCharacter(VQUIT);
}

void TerminalProcess::pump(std::chrono::milliseconds slice) {
  int wait = static_cast<int>(std::max<int64_t>(0, slice.count()));
  // poll does not wake up when the child exits, so until it is reaped a slice of 50 ms is cut to
  // 10 ms to reach waitpid sooner.
  if (!reaped_) wait = std::min(wait, 10);
  if (masterFd_ >= 0) {
    pollfd fd = {masterFd_, POLLIN, 0};
    if (poll(&fd, 1, wait) > 0) detail::readAvailable(masterFd_, result_.out);
  } else {
    poll(nullptr, 0, wait);
  }
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      decodeWaitStatus(status, result_);
    }
  }
}

bool TerminalProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // The search covers all output since the start, so text that arrived before the call counts
    // too.
    if (result_.out.find(text) != std::string::npos) return true;
    if (finished_ || (reaped_ && masterFd_ < 0)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

void TerminalProcess::killGroupAndReap() {
  // Unqualified, the name would find this member and not the free function.
  zolvar::test::killGroupAndReap(pid_, reaped_, result_);
}

ProcessResult TerminalProcess::wait() {
  if (pid_ <= 0 || finished_) return result_;
  std::optional<Clock::time_point> drainUntil;
  for (;;) {
    const auto now = Clock::now();
    if (!reaped_ && now >= deadline_) {
      result_.timedOut = true;
      break;
    }
    if (reaped_) {
      if (masterFd_ < 0) break;
      // Descendants may hold the slave open after the child has exited, so reading goes on for
      // drainAfterExit_ from the first pass that sees the exit. With 200 ms and an exit seen at
      // 1.0 s, it stops at about 1.2 s, or earlier once masterFd_ is negative.
      if (!drainUntil) drainUntil = now + drainAfterExit_;
      if (now >= *drainUntil) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        (reaped_ ? *drainUntil : deadline_) - now);
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  killGroupAndReap();
  if (masterFd_ >= 0) {
    detail::readAvailable(masterFd_, result_.out);
    if (masterFd_ >= 0) close(masterFd_);
    masterFd_ = -1;
  }
  finished_ = true;
  return result_;
}

ProcessResult runInPseudoTerminal(const ProcessOptions& options) {
  TerminalProcess process = TerminalProcess::start(options);
  return process.wait();
}

}  // namespace zolvar::test

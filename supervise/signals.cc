#include "supervise/signals.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/launcher_state.h"
#include "supervise/remove_tree.h"

namespace {

constexpr long POLL_INTERVAL_NS = 200'000'000;
constexpr long NS_PER_SECOND = 1'000'000'000;
constexpr long GRACE_PERIOD_SECONDS = 5;
// A killed child is waited for this many times this long at most.
constexpr int KILLED_CHILD_POLLS = 30;
constexpr long KILLED_CHILD_POLL_NS = 10'000'000;

// The termination signals are blocked while it is set, so only the main
// flow ever sees it.
bool treeRemovalRunning = false;

constexpr int TERMINATION_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : TERMINATION_SIGNALS) sigaddset(&set, signo);
  return set;
}

bool isIgnored(int signo) {
  struct sigaction current;
  return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A hangup is passed on as itself; the other requests reach the child as an
// interrupt.
int forwardedSignal(int signo) {
  return signo == SIGHUP ? SIGHUP : SIGINT;
}

enum class PollOutcome { Running, Ended, Failed };

// One non-blocking look at the child. A reaped child's status is kept for
// the main wait, which would otherwise only learn that the child is gone.
PollOutcome pollChild(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      launcherState.keptChildStatus = status;
      launcherState.childStatusKept = true;
      launcherState.childPid = 0;
      return PollOutcome::Ended;
    }
    if (result == 0) return PollOutcome::Running;
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      launcherState.childPid = 0;
      return PollOutcome::Ended;
    }
    return PollOutcome::Failed;
  }
}

// A nested run of the shutdown may have reaped the child meanwhile; its id
// may then belong to another process.
void signalChildIfStillRecorded(pid_t pid, int signo) {
  if (launcherState.childPid == pid) kill(pid, signo);
}

void reportPollFailure() {
  int errorNumber = errno;
  sigset_t previous = blockTerminationSignals();
  errno = errorNumber;
  perror("waitpid");
  restoreSignalMask(previous);
}

// A killed child may still be finishing a system call inside the tree; the
// removal waits until it is gone, for a few hundred milliseconds at most.
void killChild(pid_t pid) {
  signalChildIfStillRecorded(pid, SIGKILL);
  for (int poll = 0; poll < KILLED_CHILD_POLLS; ++poll) {
    if (pollChild(pid) != PollOutcome::Running) return;
    struct timespec pause = {0, KILLED_CHILD_POLL_NS};
    nanosleep(&pause, nullptr);
  }
}

void stopChild(pid_t pid) {
  PollOutcome outcome = pollChild(pid);
  long elapsedSeconds = 0;
  long elapsedNanoseconds = 0;
  while (outcome == PollOutcome::Running) {
    outcome = pollChild(pid);
    if (outcome != PollOutcome::Running) break;
    struct timespec pause = {0, POLL_INTERVAL_NS};
    nanosleep(&pause, nullptr);
    elapsedNanoseconds += POLL_INTERVAL_NS;
    elapsedSeconds += elapsedNanoseconds / NS_PER_SECOND;
    elapsedNanoseconds %= NS_PER_SECOND;
    if (elapsedSeconds >= GRACE_PERIOD_SECONDS) {
      killChild(pid);
      return;
    }
  }
  if (outcome == PollOutcome::Failed) {
    // Polls fail here: there is no waiting for the end.
    reportPollFailure();
    signalChildIfStillRecorded(pid, SIGKILL);
  }
}

// A request from the terminal (SI_KERNEL: a key, or a hangup of the whole
// group) has reached the child from the terminal already; one sent by a
// process is passed on.
void onTerminationSignal(int signo, siginfo_t* info, void*) {
  int savedErrno = errno;
  stopChildAndCleanUp(info->si_code != SI_KERNEL ? forwardedSignal(signo) : 0);
  errno = savedErrno;
}

}  // namespace

sigset_t blockTerminationSignals() {
  sigset_t signals = terminationSignals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &signals, &previous);
  return previous;
}

void restoreSignalMask(const sigset_t& mask) {
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// A request that came ignored (a background job, nohup) stays ignored: no
// handler for it, and the child inherits it as it was.
void installTerminationHandlers() {
  launcherState.inheritedSignalMask = blockTerminationSignals();
  launcherState.terminationHandlersInstalled = true;
  struct sigaction action = {};
  action.sa_sigaction = onTerminationSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigemptyset(&launcherState.inheritedIgnoredRequests);
  for (int signo : TERMINATION_SIGNALS) {
    if (isIgnored(signo)) {
      sigaddset(&launcherState.inheritedIgnoredRequests, signo);
    } else {
      sigaction(signo, &action, nullptr);
    }
  }
}

sigset_t terminationSignalSet() {
  return terminationSignals();
}

bool terminationRequestPending() {
  sigset_t pending;
  sigpending(&pending);
  bool requested = false;
  for (int signo : TERMINATION_SIGNALS) {
    requested = requested || (sigismember(&pending, signo) &&
                              !sigismember(&launcherState.inheritedIgnoredRequests, signo));
  }
  return requested;
}

void acceptTerminationSignals() {
  if (!launcherState.terminationHandlersInstalled) return;
  if (!terminationRequestPending()) return;
  restoreSignalMask(launcherState.inheritedSignalMask);
  blockTerminationSignals();
}

void stopChildAndCleanUp(int forward) {
  pid_t pid = launcherState.childPid;
  if (pid != 0) {
    if (forward != 0) kill(pid, forward);
    stopChild(pid);
  }
  removeTargetTreeIfOwned();
}

void ignoreFileSizeSignal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &launcherState.inheritedFileSizeAction);
}

void restoreFileSizeSignal() {
  sigaction(SIGXFSZ, &launcherState.inheritedFileSizeAction, nullptr);
}

void removeTargetTreeIfOwned() {
  if (!launcherState.cleanupArmed || !launcherState.targetDirectoryOwned) return;
  // A run that ends inside the removal (no memory for a path) must leave
  // the tree as it is rather than start on it again.
  if (treeRemovalRunning) return;
  treeRemovalRunning = true;
  // The removal allocates and opens directories: a nested request must not
  // interrupt it halfway through a library call.
  sigset_t previous = blockTerminationSignals();
  removeHeldTargetTree();
  treeRemovalRunning = false;
  restoreSignalMask(previous);
}

#include "supervise/signals.h"

#include <unistd.h>

namespace {

constexpr int TERMINATION_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int PASSED_ON_SIGNALS[] = {SIGUSR1, SIGUSR2,   SIGALRM,  SIGVTALRM, SIGPROF, SIGIO,
                                     SIGPWR,  SIGSTKFLT, SIGWINCH, SIGURG,    SIGCONT};
// What a terminal sends to its whole foreground group.
constexpr int GROUP_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM, SIGTSTP,
                                 SIGTTIN, SIGTTOU, SIGWINCH, SIGCONT};

sigset_t inheritedMask;
sigset_t takenSignals;
struct sigaction inheritedFileSizeAction;

template <size_t N>
bool isOneOf(int signo, const int (&signals)[N]) {
  for (int listed : signals) {
    if (listed == signo) return true;
  }
  return false;
}

bool cameIgnored(int signo) {
  struct sigaction current;
  return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

template <size_t N>
void addAll(sigset_t* set, const int (&signals)[N]) {
  for (int signo : signals) sigaddset(set, signo);
}

// A hangup is passed on as itself; the other requests reach the child as an
// interrupt.
int forwardedRequest(int signo) {
  return signo == SIGHUP ? SIGHUP : SIGINT;
}

bool sentByTheKernel(const siginfo_t& info) {
  return info.si_code == SI_KERNEL && isOneOf(info.si_signo, GROUP_SIGNALS);
}

// A stop signal that the launcher blocks stops it once unblocked; SIGSTOP
// cannot be blocked.
void stopLauncher(int stopSignal) {
  raise(stopSignal);
  if (stopSignal == SIGSTOP) return;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, stopSignal);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  sigprocmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

void takeOverSignals() {
  sigemptyset(&takenSignals);
  // An ignored request must not begin a shutdown. Any other signal that came
  // ignored may be taken all the same: passed on, it meets the same
  // disposition in the program, and the launcher's own stop is discarded.
  for (int signo : TERMINATION_SIGNALS) {
    if (!cameIgnored(signo)) sigaddset(&takenSignals, signo);
  }
  addAll(&takenSignals, STOP_SIGNALS);
  addAll(&takenSignals, PASSED_ON_SIGNALS);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&takenSignals, signo);
  // Needed to learn the child's state, whatever the launcher inherited; the
  // child gets the inherited mask and disposition back.
  sigaddset(&takenSignals, SIGCHLD);
  sigemptyset(&inheritedMask);
  sigprocmask(SIG_BLOCK, &takenSignals, &inheritedMask);
  // What came blocked stays pending, untaken.
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGCHLD && sigismember(&inheritedMask, signo) == 1) {
      sigdelset(&takenSignals, signo);
    }
  }
}

sigset_t takenSignalSet() {
  return takenSignals;
}

bool takenSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&pending, signo) == 1 && sigismember(&takenSignals, signo) == 1) return true;
  }
  return false;
}

bool takeSignal(siginfo_t* info, const struct timespec* timeout) {
  return sigtimedwait(&takenSignals, info, timeout) > 0;
}

SignalKind kindOfSignal(int signo) {
  if (signo == SIGCHLD) return SignalKind::Child;
  if (isOneOf(signo, TERMINATION_SIGNALS)) return SignalKind::Termination;
  if (isOneOf(signo, STOP_SIGNALS)) return SignalKind::Stop;
  return SignalKind::PassedOn;
}

bool takeRequestsBeforeTheChild() {
  static const struct timespec NOW = {0, 0};
  bool terminationRequested = false;
  siginfo_t info;
  while (takeSignal(&info, &NOW)) {
    switch (kindOfSignal(info.si_signo)) {
      case SignalKind::Termination:
        terminationRequested = true;
        break;
      case SignalKind::Stop:
        stopLauncher(info.si_signo);
        break;
      case SignalKind::PassedOn:
      case SignalKind::Child:
        break;
    }
  }
  return terminationRequested;
}

void passSignalOn(pid_t child, const siginfo_t& info) {
  if (sentByTheKernel(info)) return;
  int signo = info.si_signo;
  switch (kindOfSignal(signo)) {
    case SignalKind::Termination:
      kill(child, forwardedRequest(signo));
      return;
    case SignalKind::Stop:
      kill(child, signo);
      return;
    case SignalKind::PassedOn:
      // A queued signal keeps the value that came with it.
      if (info.si_code == SI_QUEUE) {
        sigqueue(child, signo, info.si_value);
      } else {
        kill(child, signo);
      }
      return;
    case SignalKind::Child:
      return;
  }
}

void stopWithTheChild(pid_t child, int stopSignal) {
  stopLauncher(stopSignal);
  // The SIGCONT that continued the launcher continues the child here.
  sigset_t resumed;
  sigemptyset(&resumed);
  sigaddset(&resumed, SIGCONT);
  static const struct timespec NOW = {0, 0};
  siginfo_t info;
  if (sigismember(&takenSignals, SIGCONT) == 1) sigtimedwait(&resumed, &info, &NOW);
  kill(child, SIGCONT);
}

void restoreInheritedSignalMask() {
  sigprocmask(SIG_SETMASK, &inheritedMask, nullptr);
}

void ignoreFileSizeSignal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &inheritedFileSizeAction);
}

void restoreFileSizeSignal() {
  sigaction(SIGXFSZ, &inheritedFileSizeAction, nullptr);
}

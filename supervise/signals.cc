#include "supervise/signals.h"

#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int TERMINATION_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int PASSED_ON_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,
                                     SIGIO,   SIGPWR,  SIGSTKFLT, SIGWINCH,  SIGURG,
                                     SIGCONT, SIGPIPE, SIGXCPU};
// What a terminal sends to its whole foreground group.
constexpr int GROUP_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM, SIGTSTP,
                                 SIGTTIN, SIGTTOU, SIGWINCH, SIGCONT};

sigset_t inheritedMask;
sigset_t takenSignals;
struct sigaction inheritedFileSizeAction;

// The kernel's mask: signal n is bit n - 1 of 64, which is the first word of
// a sigset_t in both C libraries. musl's sigaddset and sigdelset refuse the
// numbers it keeps for itself (32 to 34) and its sigprocmask leaves them out
// of the previous mask it reports, so the launcher's sets and masks go
// through these.
using SignalBits = uint64_t;
static_assert(sizeof(sigset_t) >= sizeof(SignalBits));

constexpr SignalBits bitOf(int signo) {
  return SignalBits{1} << (signo - 1);
}

SignalBits bitsOf(const sigset_t& set) {
  SignalBits bits;
  memcpy(&bits, &set, sizeof bits);
  return bits;
}

sigset_t setOf(SignalBits bits) {
  sigset_t set;
  sigemptyset(&set);
  memcpy(&set, &bits, sizeof bits);
  return set;
}

// `previous` may be null.
void setKernelMask(int how, const sigset_t& set, sigset_t* previous) {
  if (previous != nullptr) sigemptyset(previous);
  syscall(SYS_rt_sigprocmask, how, &set, previous, sizeof(SignalBits));
}

// The real-time numbers below SIGRTMIN are the C library's own: 32 and 33 in
// glibc, 32 to 34 in musl, whose 34 is glibc's SIGRTMIN, the first real-time
// signal that other programs send. glibc strips its own from every mask it
// sets, a new thread's included, so they stay its own. musl refuses them to
// sigaddset and sigaction only: it blocks and waits for them like any other,
// and what it needs them for (timer threads, thread cancellation, the
// broadcast of setrlimit and the set*id calls to every thread) the launcher
// never uses. It does unblock 33 and 34 in the threads it starts, so the
// launcher ignores what it takes of them as well: a thread drops them then,
// while the main thread, which blocks them, takes them.
#ifdef __GLIBC__
constexpr bool TAKES_LIBRARY_SIGNALS = false;
#else
constexpr bool TAKES_LIBRARY_SIGNALS = true;
#endif
constexpr int FIRST_REAL_TIME_SIGNAL = 32;
// musl's: its SIGRTMIN is 35.
constexpr int LIBRARY_SIGNAL_COUNT = 3;

// The kernel's record of a signal action (the same on x86-64 and aarch64).
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  SignalBits mask;
};

KernelAction inheritedLibraryActions[LIBRARY_SIGNAL_COUNT];
SignalBits ignoredLibrarySignals = 0;

void setKernelAction(int signo, const KernelAction* action, KernelAction* previous) {
  syscall(SYS_rt_sigaction, signo, action, previous, sizeof(SignalBits));
}

// Those of `taken`; their old actions are kept for the child.
void ignoreLibrarySignals(SignalBits taken) {
  const KernelAction ignore = {SIG_IGN, 0, nullptr, 0};
  for (int i = 0; i < LIBRARY_SIGNAL_COUNT; ++i) {
    int signo = FIRST_REAL_TIME_SIGNAL + i;
    if ((taken & bitOf(signo)) == 0) continue;
    setKernelAction(signo, &ignore, &inheritedLibraryActions[i]);
    ignoredLibrarySignals |= bitOf(signo);
  }
}

void restoreLibrarySignalActions() {
  for (int i = 0; i < LIBRARY_SIGNAL_COUNT; ++i) {
    int signo = FIRST_REAL_TIME_SIGNAL + i;
    if ((ignoredLibrarySignals & bitOf(signo)) != 0) {
      setKernelAction(signo, &inheritedLibraryActions[i], nullptr);
    }
  }
}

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
SignalBits bitsOf(const int (&signals)[N]) {
  SignalBits bits = 0;
  for (int signo : signals) bits |= bitOf(signo);
  return bits;
}

// A hangup is passed on as itself; the other requests reach the child as an
// interrupt.
int forwardedRequest(int signo) {
  return signo == SIGHUP ? SIGHUP : SIGINT;
}

bool sentByTheKernel(const siginfo_t& info) {
  return info.si_code == SI_KERNEL && isOneOf(info.si_signo, GROUP_SIGNALS);
}

// What the launcher's own conduct raised for itself: the SIGPIPE of its own
// write to a pipe that nobody reads (the write failed with EPIPE, and that
// failure is handled where it happened), and the kernel's SIGXCPU for the
// launcher's own CPU time, which the program did not spend.
bool ownSignal(const siginfo_t& info) {
  if (info.si_signo == SIGPIPE) return info.si_code == SI_USER && info.si_pid == getpid();
  return info.si_signo == SIGXCPU && info.si_code == SI_KERNEL;
}

// Meets the launcher as if it had not been taken: a blocked signal acts once
// unblocked. SIGSTOP cannot be blocked.
void deliverToLauncher(int signo) {
  raise(signo);
  if (signo == SIGSTOP) return;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  sigprocmask(SIG_BLOCK, &one, nullptr);
}

// The launcher's own SIGXCPU keeps its meaning; its own SIGPIPE has none
// left.
void actOnOwnSignal(const siginfo_t& info) {
  if (info.si_signo == SIGXCPU) deliverToLauncher(SIGXCPU);
}

}  // namespace

void takeOverSignals() {
  SignalBits taken = 0;
  // An ignored request must not begin a shutdown. Any other signal that came
  // ignored may be taken all the same: passed on, it meets the same
  // disposition in the program, and the launcher's own stop is discarded.
  for (int signo : TERMINATION_SIGNALS) {
    if (!cameIgnored(signo)) taken |= bitOf(signo);
  }
  taken |= bitsOf(STOP_SIGNALS) | bitsOf(PASSED_ON_SIGNALS);
  int firstRealTime = TAKES_LIBRARY_SIGNALS ? FIRST_REAL_TIME_SIGNAL : SIGRTMIN;
  for (int signo = firstRealTime; signo <= SIGRTMAX; ++signo) taken |= bitOf(signo);
  // Needed to learn the child's state, whatever the launcher inherited; the
  // child gets the inherited mask and disposition back.
  taken |= bitOf(SIGCHLD);
  setKernelMask(SIG_BLOCK, setOf(taken), &inheritedMask);
  // What came blocked stays pending, untaken.
  taken &= ~(bitsOf(inheritedMask) & ~bitOf(SIGCHLD));
  takenSignals = setOf(taken);
  // Only once they are blocked: an ignored signal is dropped when it comes
  // to a thread that does not block it.
  if (TAKES_LIBRARY_SIGNALS) ignoreLibrarySignals(taken);
}

sigset_t takenSignalSet() {
  return takenSignals;
}

void blockEverySignal(sigset_t* previous) {
  setKernelMask(SIG_SETMASK, setOf(~SignalBits{0}), previous);
}

void restoreSignalMask(const sigset_t& mask) {
  setKernelMask(SIG_SETMASK, mask, nullptr);
}

bool takenSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return (bitsOf(pending) & bitsOf(takenSignals)) != 0;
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
    if (ownSignal(info)) {
      actOnOwnSignal(info);
      continue;
    }
    switch (kindOfSignal(info.si_signo)) {
      case SignalKind::Termination:
        terminationRequested = true;
        break;
      case SignalKind::Stop:
        deliverToLauncher(info.si_signo);
        break;
      case SignalKind::PassedOn:
      case SignalKind::Child:
        break;
    }
  }
  return terminationRequested;
}

void passSignalOn(pid_t child, const siginfo_t& info) {
  if (ownSignal(info)) {
    actOnOwnSignal(info);
    return;
  }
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
  deliverToLauncher(stopSignal);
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
  // The actions first: what comes meanwhile stays blocked for the program.
  restoreLibrarySignalActions();
  setKernelMask(SIG_SETMASK, inheritedMask, nullptr);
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

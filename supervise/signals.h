// The signals the launcher acts on, and what becomes of each. From
// takeOverSignals on they stay blocked in the launcher and are taken where
// the run waits or looks (sigtimedwait), never by a handler, so whatever a
// signal leads to runs as ordinary code on the main thread.
//
// - Termination requests (SIGHUP, SIGINT, SIGQUIT, SIGTERM): before the child
//   exists they remove the run's tree; while it runs they reach it (SIGHUP as
//   itself, the others as SIGINT) and begin the grace period.
// - Stop requests (SIGTSTP, SIGTTIN, SIGTTOU): passed on to the child, and the
//   launcher stops when its child stops, as a shell's foreground job does;
//   before the child exists they stop the launcher.
// - The signals whose default would end the launcher for no fault of its own
//   (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
//   SIGPIPE, SIGXCPU, the real-time ones) and SIGWINCH, SIGURG, SIGCONT:
//   passed on unchanged while the child runs, dropped before.
// - SIGCHLD: the child changed state.
//
// A request that the kernel sent (SI_KERNEL: a terminal's key, its window
// change or its hangup, which reach the whole foreground group) has reached
// the child already and is not passed on. Nor are the launcher's own: the
// SIGPIPE of its own write (which fails with EPIPE instead) and the kernel's
// SIGXCPU for its own CPU time, which ends it as it would any process. A
// signal that came blocked stays so: the launcher neither takes it nor passes
// it on. One that came ignored stays ignored in the program; an ignored
// termination request begins nothing. SIGKILL, SIGSTOP, SIGXFSZ and the
// signals of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
// SIGABRT) keep their meaning. Of the real-time range, glibc keeps 32 and 33
// to itself (no program can block them); a musl launcher takes every one,
// musl's own 32 to 34 included.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

enum class SignalKind { Termination, Stop, PassedOn, Child };

// Blocks every signal that the launcher takes; the mask it was started with
// is kept for the child.
void takeOverSignals();

// The signals that takeOverSignals blocked, for a descriptor to wait on.
sigset_t takenSignalSet();

// Blocks every signal in the calling thread, those that the C library keeps
// for itself included, for a thread it starts to inherit; *previous is the
// mask it had.
void blockEverySignal(sigset_t* previous);

// Sets the calling thread's mask back to one that blockEverySignal gave.
void restoreSignalMask(const sigset_t& mask);

// True when one of them is pending.
bool takenSignalPending();

// Takes one pending signal into *info, waiting for one at most `timeout`
// (nullptr: until one comes); false when none came.
bool takeSignal(siginfo_t* info, const struct timespec* timeout);

SignalKind kindOfSignal(int signo);

// Before the child exists: takes every pending signal, stops the launcher
// for a stop request and drops the rest. True when a termination request
// was among them.
bool takeRequestsBeforeTheChild();

// Passes a taken signal on to the child by the rules above.
void passSignalOn(pid_t child, const siginfo_t& info);

// Stops the launcher by the signal that stopped its child; returns once the
// launcher is continued, having continued the child.
void stopWithTheChild(pid_t child, int stopSignal);

// In the child before its exec: the mask the launcher was started with, and
// the actions of the C library's own signals that the launcher ignored.
void restoreInheritedSignalMask();

// SIGXFSZ is ignored while entries are written, so that an entry over the
// file size limit fails as a write (EFBIG); the inherited disposition is
// back before the child starts.
void ignoreFileSizeSignal();
void restoreFileSizeSignal();

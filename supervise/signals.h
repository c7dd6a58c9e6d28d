// Termination requests (SIGHUP, SIGINT, SIGQUIT, SIGTERM) and the one
// shutdown routine. A request that was ignored when the launcher started
// stays ignored.
//
// The signals stay blocked in the main flow from the moment the handlers
// are installed; the flow opens them only where it is inside no library call
// (acceptTerminationSignals), so the handler's waits, sleeps and removal never
// run on top of a half-finished malloc or stdio call.
#pragma once

#include <signal.h>

// Installs the shutdown as the handler of the three signals and blocks them.
void installTerminationHandlers();

// Lets pending termination signals run their handler now, then blocks again.
void acceptTerminationSignals();

// The termination signals the launcher handles.
sigset_t terminationSignalSet();

// True when one of them waits, blocked, to be handled.
bool terminationRequestPending();

// Blocks the three signals; returns the mask that was in force before.
sigset_t blockTerminationSignals();
void restoreSignalMask(const sigset_t& mask);

// Sends `forward` to the child unless it is 0, gives it 5 s to end, then
// SIGKILL; then removes the target tree when cleanup is armed and it is ours.
void stopChildAndCleanUp(int forward);

// SIGXFSZ is ignored while entries are written; the inherited disposition
// is back before the child starts.
void ignoreFileSizeSignal();
void restoreFileSizeSignal();

// Removes the target tree when armed and owned; the cleanup of early ends.
void removeTargetTreeIfOwned();

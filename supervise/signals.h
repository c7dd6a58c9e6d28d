// Termination requests (SIGINT, SIGQUIT, SIGTERM) and the one shutdown routine.
//
// The three signals stay blocked in the main flow from the moment the handlers
// are installed; the flow opens them only where it is inside no library call
// (acceptTerminationSignals), so the handler's waits, sleeps and removal never
// run on top of a half-finished malloc or stdio call.
#pragma once

#include <signal.h>

// Installs the shutdown as the handler of the three signals and blocks them.
void installTerminationHandlers();

// Lets pending termination signals run their handler now, then blocks again.
void acceptTerminationSignals();

// Blocks the three signals; returns the mask that was in force before.
sigset_t blockTerminationSignals();
void restoreSignalMask(const sigset_t& mask);

// Optionally forwards SIGINT to the child, gives it 5 s to end, then SIGKILL;
// then removes the target tree when cleanup is armed and the tree is ours.
void stopChildAndCleanUp(bool forwardInterrupt);

// Removes the target tree when armed and owned; the cleanup of early ends.
void removeTargetTreeIfOwned();

/*
 * Both the end of the run and an early termination request go through one removal, which does
 * nothing unless cleanup is armed and the target is owned.
 */
#include "launcher/run_tree.h"

#include "common/launcher_state.h"
#include "launcher/parallel_removal.h"
#include "launcher/thread_report.h"
#include "supervise/remove_tree.h"
#include "supervise/signals.h"

void removeRunTree() {
  if (!launcherState.cleanupArmed || !launcherState.targetDirectoryOwned) return;
  emptyTargetInParallel(launcherState.targetFd);
  removeHeldTargetTree();
}

void finishRun() {
  removeRunTree();
  reportThreadsIfAsked();
}

void actOnPendingRequests() {
  if (takeRequestsBeforeTheChild()) removeRunTree();
}

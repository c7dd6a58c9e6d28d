/*
 * Prints the launcher's messages and ends the run. The fatal exits all lead to one last step,
 * which calls the hook if one is set and then exits; all but one of them go through the tree
 * removal first.
 */
#include "launcher/diagnostics.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/launcher_state.h"
#include "supervise/signals.h"

namespace {

RunEndHook runEndHook = nullptr;

}  // namespace

void setRunEndHook(RunEndHook hook) {
  runEndHook = hook;
}

void endProcess(int status) {
  if (runEndHook != nullptr) runEndHook(status);
  exit(status);
}

void endRunWithStatus(int status) {
  // A failed start must not strand a partly unpacked tree in a shared place.
  removeTargetTreeIfOwned();
  endProcess(status);
}

void dieWithMessageLeavingTree(const char* text) {
  puts(text);
  endProcess(2);
}

void dieWithMessage(const char* text) {
  puts(text);
  endRunWithStatus(2);
}

void dieCannotWrite() {
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", launcherState.entryPath);
  endRunWithStatus(2);
}

void reportOsError(const char* label, int errorNumber) {
  fprintf(stderr, "%s: %s\n", label, strerror(errorNumber));
}

void dieUnpackFailed() {
  // errno must still be that of the failed call when this is reached.
  reportOsError("Error, couldn't unpack file to target path.", errno);
  endRunWithStatus(2);
}

#include "common/run_end.h"

#include <stdlib.h>
#include <unistd.h>

#include "common/message_text.h"

namespace {

RunCleanup runCleanup = nullptr;
RunEndHook runEndHook = nullptr;

// Taken before it runs, so that a run ending inside the cleanup itself (no
// memory for a path during the removal) does not start it once more.
void runCleanupOnce() {
  RunCleanup cleanup = runCleanup;
  runCleanup = nullptr;
  if (cleanup != nullptr) cleanup();
}

}  // namespace

void setRunCleanup(RunCleanup cleanup) {
  runCleanup = cleanup;
}

void setRunEndHook(RunEndHook hook) {
  runEndHook = hook;
}

// The tree is gone by the time the message is out.
void endRun(MessageStream stream, const char* line, int status) {
  runCleanupOnce();
  writeLine(stream == MessageStream::Output ? STDOUT_FILENO : STDERR_FILENO, line);
  if (runEndHook != nullptr) runEndHook(status);
  exit(status);
}

void abortRun() {
  runCleanupOnce();
  abort();
}

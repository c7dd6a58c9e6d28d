// The launcher's process entry: one straight run from the environment reset
// to the child's exit status. Every failure ends the run where it happens.

#include <unistd.h>

#include "common/launcher_state.h"
#include "common/message_text.h"
#include "common/run_end.h"
#include "launcher/cached_directory.h"
#include "launcher/code_filter.h"
#include "launcher/entry_extraction.h"
#include "launcher/interpreter_fill.h"
#include "launcher/parallel_unpack.h"
#include "launcher/run_tree.h"
#include "launcher/target_directory.h"
#include "launcher/whole_check.h"
#include "naming/path_spec.h"
#include "naming/run_stable.h"
#include "payload/payload_blob.h"
#include "payload/stream_reader.h"
#include "supervise/child.h"
#include "supervise/signals.h"

int main(int, char** argv) {
  checkLauncherIsWhole();
  // Whatever ends the run early removes its own tree, once there is one.
  setRunCleanup(finishRun);
  bool cached = isCachedLauncher();
  // Most starts of a cached launcher check the published directory: its
  // helpers start first, while the launcher names, finds and locks it.
  if (cached) startWholeCheckEarly();
  resetRunStableValues();

  if (!expandPathSpec(launcherState.targetDirectory, builtinPathSpec(), PATH_BUFFER_SIZE)) {
    char line[MESSAGE_SIZE] = "Error, couldn't runtime expand spec '";
    appendCut(line, sizeof line, builtinPathSpec());
    appendCut(line, sizeof line, "'.");
    writeLine(STDERR_FILENO, line);
    abortRun();
  }

  requireAbsoluteTarget();
  if (cached) nameCachedDirectory();
  // Where the tree is when the program runs: for a cached launcher the
  // published directory, not the sibling it is unpacked into.
  prepareInterpreterFill(launcherState.targetDirectory);
  trustTargetPath();
  if (!cached) takeTargetIfThere();

  takeOverSignals();
  checkPayloadHeader();
  if (cached && usePublishedDirectory()) return runChild(argv, tidyBesideThePublishedDirectory);
  // Only an unpack needs the filter; a start from the published directory
  // leaves its manifest to the whole check, which decodes it while its
  // helpers start.
  prepareCodeFilter();
  bool parallel = chooseParallelUnpack();
  if (!parallel) openPayloadReader();
  // A request that came before the reader existed finds nothing to do.
  takeRequestsBeforeTheChild();
  launcherState.cleanupArmed = true;

  if (cached) beginPrivateSibling();
  if (parallel) {
    unpackEntriesInParallel();
  } else {
    unpackEntries();
    closePayloadReader();
  }
  if (cached) publishPrivateSibling();

  int exitCode = runChild(argv);
  finishRun();
  return exitCode;
}

#include "common/diagnostics.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/launcher_state.h"
#include "common/run_end.h"

namespace {

// Room for a full path with the words around it.
constexpr size_t MESSAGE_SIZE = PATH_BUFFER_SIZE + 256;

}  // namespace

void dieWithMessage(const char* text) {
  endRun(MessageStream::Output, text, 2);
}

void dieCannotWrite() {
  dieCannotWritePath(launcherState.entryPath);
}

void dieCannotWritePath(const char* path) {
  char line[MESSAGE_SIZE];
  snprintf(line, sizeof line, "Error, failed to open '%s' for writing.", path);
  endRun(MessageStream::Error, line, 2);
}

void reportOsError(const char* label, int errorNumber) {
  fprintf(stderr, "%s: %s\n", label, strerror(errorNumber));
}

void reportNoexecMount(const char* directory) {
  fprintf(stderr,
          "%s is on a file system mounted noexec, where no program can run; a launcher "
          "packed with --spec '{TEMP}/...' unpacks below $TMPDIR, which can name a place "
          "that allows it\n",
          directory);
}

void dieWithOsError(const char* label, int errorNumber) {
  char line[MESSAGE_SIZE];
  snprintf(line, sizeof line, "%s: %s", label, strerror(errorNumber));
  endRun(MessageStream::Error, line, 2);
}

void dieUndecodable() {
  dieWithMessage("Error, couldn't decode attached data.");
}

void dieUnpackFailed() {
  dieWithOsError("Error, couldn't unpack file to target path.", errno);
}

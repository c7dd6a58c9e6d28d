/*
 * Builds each message in a fixed stack buffer with appendCut, so an overlong path is cut instead
 * of ending the run early. Reports hand the line to writeLine and return; fatal ones hand it to
 * endRun with status 2. The forms without an error number read errno themselves, so they must be
 * called before anything else can change it.
 */
#include "common/diagnostics.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/launcher_state.h"
#include "common/message_text.h"
#include "common/run_end.h"

namespace {

// "<label>: <the system's message>" into line (MESSAGE_SIZE bytes).
void composeOsError(char* line, const char* label, int errorNumber) {
  // Callers pass an uninitialised buffer, and appendCut needs a terminator to find where to
  // append.
  line[0] = '\0';
  appendCut(line, MESSAGE_SIZE, label);
  appendCut(line, MESSAGE_SIZE, ": ");
  appendCut(line, MESSAGE_SIZE, strerror(errorNumber));
}

}  // namespace

void dieWithMessage(const char* text) {
  endRun(MessageStream::Output, text, 2);
}

void dieCannotWrite() {
  dieCannotWritePath(launcherState.entryPath);
}

void dieCannotWritePath(const char* path) {
  // Passing errno by value here saves it from the writes that follow.
  dieCannotWriteBecause(path, errno);
}

void dieCannotWriteBecause(const char* path, int errorNumber) {
  char line[MESSAGE_SIZE] = "Error, failed to open '";
  appendCut(line, sizeof line, path);
  appendCut(line, sizeof line, "' for writing.");
  // endRun does not return, so with 0 the reason line is never reached.
  if (errorNumber == 0) endRun(MessageStream::Error, line, 2);
  // The reason on a line of its own keeps the first line as it always was.
  writeLine(STDERR_FILENO, line);
  // Uses the saved number, since writeLine may have changed errno.
  endRun(MessageStream::Error, strerror(errorNumber), 2);
}

void reportOsError(const char* label, int errorNumber) {
  char line[MESSAGE_SIZE];
  composeOsError(line, label, errorNumber);
  writeLine(STDERR_FILENO, line);
}

void reportNoexecMount(const char* directory) {
  char line[MESSAGE_SIZE] = "";
  appendCut(line, sizeof line, directory);
  appendCut(line, sizeof line,
            " is on a file system mounted noexec, where no program can run; a launcher "
            "packed with --spec '{TEMP}/...' unpacks below $TMPDIR, which can name a place "
            "that allows it");
  writeLine(STDERR_FILENO, line);
}

void dieWithOsError(const char* label, int errorNumber) {
  char line[MESSAGE_SIZE];
  composeOsError(line, label, errorNumber);
  endRun(MessageStream::Error, line, 2);
}

void dieUndecodable() {
  dieWithMessage("Error, couldn't decode attached data.");
}

void dieUnpackFailed() {
  dieWithOsError("Error, couldn't unpack file to target path.", errno);
}

void dieTargetTooLongForLoader(const char* directory, size_t longest) {
  char number[24];
  // 24 bytes hold any 64-bit long: at most 19 digits, a sign and the terminator.
  formatDecimal(number, sizeof number, static_cast<long>(longest));
  char line[MESSAGE_SIZE] = "Error, target path '";
  appendCut(line, sizeof line, directory);
  appendCut(line, sizeof line, "' is too long for the packed loader's path (at most ");
  appendCut(line, sizeof line, number);
  appendCut(line, sizeof line, " bytes).");
  endRun(MessageStream::Error, line, 2);
}

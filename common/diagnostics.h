// The launcher's reporting operations: every message it prints goes through
// here. Fixed texts go to stdout, texts with a path or an OS error to stderr,
// and every failure that ends the run ends it with status 2 through endRun,
// which removes the run's own tree first.
#pragma once

#include <stddef.h>

// Writes text and a newline to stdout, then exits with 2.
[[noreturn]] void dieWithMessage(const char* text);

// "Error, couldn't decode attached data.": the payload is damaged.
[[noreturn]] void dieUndecodable();

// Writes "Error, failed to open '<entryPath>' for writing." to stderr and
// the strerror text of errno on a second line, then exits with 2.
[[noreturn]] void dieCannotWrite();

// The same message for another path than the entry's.
[[noreturn]] void dieCannotWritePath(const char* path);

// The same for the failure errorNumber; 0 gives the first line alone.
[[noreturn]] void dieCannotWriteBecause(const char* path, int errorNumber);

// Writes "<label>: <strerror(errorNumber)>" to stderr and returns.
void reportOsError(const char* label, int errorNumber);

// The same report, then exit with 2.
[[noreturn]] void dieWithOsError(const char* label, int errorNumber);

// After a failed exec: "<directory> is on a file system mounted noexec..."
// with how to unpack elsewhere, on stderr.
void reportNoexecMount(const char* directory);

// dieWithOsError("Error, couldn't unpack file to target path.", errno).
[[noreturn]] void dieUnpackFailed();

// "Error, target path '<directory>' is too long for the packed loader's
// path (at most <longest> bytes)." to stderr, exit 2.
[[noreturn]] void dieTargetTooLongForLoader(const char* directory, size_t longest);

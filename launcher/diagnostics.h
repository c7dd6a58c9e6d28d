// The launcher's reporting operations: every message it prints goes through
// here. Fixed texts go to stdout, texts with a path or an OS error to stderr,
// and every failure that ends the run ends it with status 2.
//
// Once cleanup is armed and the target directory is this run's own, the
// fatal exits remove the partly unpacked tree before the process ends.
#pragma once

// Writes text and a newline to stdout, then exits with 2.
[[noreturn]] void dieWithMessage(const char* text);

// Writes "Error, failed to open '<entryPath>' for writing." to stderr, exits 2.
[[noreturn]] void dieCannotWrite();

// Writes "<label>: <strerror(errorNumber)>" to stderr and returns.
void reportOsError(const char* label, int errorNumber);

// reportOsError("Error, couldn't unpack file to target path.", errno), exit 2.
[[noreturn]] void dieUnpackFailed();

// Prints text and a newline on stdout and ends the process with 2 without
// trying to remove the tree: for failures of the removal itself.
[[noreturn]] void dieWithMessageLeavingTree(const char* text);

// Ends the run with status after the fatal-exit cleanup.
[[noreturn]] void endRunWithStatus(int status);

// Ends the process with status. The hook lets a test or fuzz driver end a run
// without ending its own process; it must not return. By default: exit().
[[noreturn]] void endProcess(int status);
using RunEndHook = void (*)(int status);
void setRunEndHook(RunEndHook hook);

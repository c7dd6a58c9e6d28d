// The one way a run ends before its normal end, and the cleanup that goes
// with it. The cleanup is the one hook by which this floor calls upward:
// main registers the removal of the run's own tree, which every early end,
// an abort included, runs once before the process goes.
#pragma once

enum class MessageStream { Output, Error };

// Runs the cleanup, writes line and a newline to the stream, then ends the
// process with status.
[[noreturn]] void endRun(MessageStream stream, const char* line, int status);

// Runs the cleanup, then abort(): for a value that does not fit its fixed
// buffer and the other states that a sound payload on a sane system never
// meets.
[[noreturn]] void abortRun();

using RunCleanup = void (*)();
void setRunCleanup(RunCleanup cleanup);

// Lets a test or fuzz driver end a run without ending its own process: the
// hook is called with the status instead of exit() and must not return.
using RunEndHook = void (*)(int status);
void setRunEndHook(RunEndHook hook);

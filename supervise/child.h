// Starting the unpacked program and turning its end into the exit status.
#pragma once

#include <sys/types.h>

// Sets the child's environment, forks, waits and cleans up; returns the
// launcher's exit code. Does not return when the fork fails.
int runChild(char** argv);

[[noreturn]] void execProgram(char** argv);

// Waits for pid; a normal exit gives its status, a death by signal N gives
// 128 + N, a lost status the one a shutdown poll kept (else 0), an error 2.
int waitForChild(pid_t pid);

// The exit code for a wait status: s for exit(s), 128 + N for signal N.
int exitCodeFromWaitStatus(int status);

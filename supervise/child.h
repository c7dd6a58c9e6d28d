// Starting the unpacked program and turning its end into the exit status.
#pragma once

// Sets the child's environment, forks and supervises the child until it has
// ended (signals passed on, the grace period after a termination request);
// returns the launcher's exit code: the child's status, 128 + N for a death
// by signal N. A failed fork ends the run. meanwhile, when given, runs in
// the launcher once the child has begun its exec: work that the program
// need not wait for.
int runChild(char** argv, void (*meanwhile)() = nullptr);

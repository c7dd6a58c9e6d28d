// Starting the unpacked program and turning its end into the exit status.
#pragma once

// Sets the child's environment, forks, waits and cleans up; returns the
// launcher's exit code: the child's status, 128 + N for a death by signal N.
// Does not return when the fork fails.
int runChild(char** argv);

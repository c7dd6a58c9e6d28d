// How many threads a run used, for the test suite: with
// ZOLVAR_TEST_THREAD_REPORT set, the run ends with "threads: unpack N,
// removal M" on standard error (0 for the one thread of the launcher),
// before the message of a run that fails, so that a test comparing the
// threaded and the sequential path can see that the threads ran.
#pragma once

// The workers that unpacked the payload.
void noteUnpackThreads(int count);

// The threads that emptied the tree, the calling one among them.
void noteRemovalThreads(int count);

// Writes the line when the switch is set.
void reportThreadsIfAsked();

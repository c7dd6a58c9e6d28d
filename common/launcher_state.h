// What the run's steps and its end share: the target directory (named, held,
// owned), the program to start and the path of the entry being written, in static
// storage, zero at process start. Every module keeps the rest of its state
// to itself.
#pragma once

#include <stdint.h>
#include <sys/types.h>

constexpr size_t PATH_BUFFER_SIZE = 4096;

struct LauncherState {
  char targetDirectory[PATH_BUFFER_SIZE];
  char programPath[PATH_BUFFER_SIZE];
  char entryPath[PATH_BUFFER_SIZE];

  // Set once unpacking may begin: from then on the run's end removes the
  // tree it owns.
  bool cleanupArmed;
  // True once this run made the target directory, or found it private and its
  // own. Without it nothing may remove the tree: it belongs to someone else.
  bool targetDirectoryOwned;
  // The target directory, open and locked, while it is owned; the removal
  // works below it and takes it out of targetParentFd by the name
  // targetRemainder, never by a path walked again.
  int targetFd;
  // Until the target is made: the deepest trusted directory that exists on
  // the way, and the part of the path still to be made below it.
  int targetParentFd;
  char targetRemainder[PATH_BUFFER_SIZE];
};

extern LauncherState launcherState;

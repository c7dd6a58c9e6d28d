// The target directory, held by descriptor from the moment it is trusted.
//
// Before anything is made, every existing directory on the way to the target
// (links resolved, and each link itself) must belong to root or the real user
// and, where others may write to it, be sticky: nobody else can then rename
// what the run makes or puts there, so the exec by path stays safe too. The
// target itself is used only when this run makes it, or when it is a real,
// private, empty directory of the real user; it is locked for the whole run,
// so a second run of a fixed template is refused instead of sharing it.
#pragma once

// Ends the run with status 2 unless targetDirectory is an absolute path.
void requireAbsoluteTarget();

// Walks the path to targetDirectory and holds the deepest directory on the
// way that exists. Ends the run with status 2 and one line, having made
// nothing, when a directory or link on the way is not trusted.
void trustTargetPath();

// Takes the target when it exists already: only a real, private, empty
// directory of the real user that no other run holds will do; otherwise the
// run ends with status 2 and one line ("is in use by another run", "is not
// empty", "is not a private directory of yours").
void takeTargetIfThere();

// Makes what is missing of the target's path relative to the held directory
// and takes the new target (a no-op once the target is held). False when it
// cannot be made; ends the run when someone else took it meanwhile.
bool ensureTargetDirectory();

// Holds `fd`, a directory this run made at `path` (named `leaf` in `parentFd`),
// as the target: the run's shutdown removes it.
void holdMadeTargetDirectory(const char* path, const char* leaf, int parentFd, int fd);

// From here on the run uses the directory at `path` as its target without
// owning it: nothing removes it at the end.
void useUnownedTargetDirectory(const char* path);

// Closes what the run holds of the target and forgets it, for a driver that
// runs the unpacking several times in one process.
void forgetTargetDirectory();

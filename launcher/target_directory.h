// The target directory, held by descriptor from the moment it is trusted.
//
// Before anything is made, every existing directory on the way to the target
// (links resolved, and each link itself) must belong to root or the real user
// and, where others may write to it, be sticky: nobody else can then rename
// what the run makes or puts there, so the exec by path stays safe too. The
// directories still missing then are made relative to the deepest of them
// and judged the same way once open, since someone may make one first. The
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

// Opens the directory that is to hold the target's last component (*leaf,
// within targetRemainder): from the held directory down, one component at a
// time, never through a link, making what is missing when `make` is set
// (mode 0700). Each directory on the way is judged on its descriptor once
// open, as the existing ones were before: one that someone else could
// change ends the run with status 2 and one line naming it, before anything
// is written into it. -1 when one is missing (ENOENT) and not to be made, or
// cannot be made.
int openTargetParent(bool make, const char** leaf);

// Makes what is missing of the target's path relative to the held directory
// and takes the new target (a no-op once the target is held). False when it
// cannot be made; ends the run when someone else took it meanwhile, or when
// a directory on the way is not to be trusted.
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

// Work on a directory tree through descriptors that are already held: every
// step is relative to a directory open at that moment, and no step follows a
// symbolic link, so renaming or replacing a path meanwhile cannot redirect a
// write or a removal out of the tree.
//
// Nothing here keeps state: a function works only on what its caller hands
// it, so several threads may call them at once, each with its own buffers and
// descriptors. Every descriptor returned is close-on-exec and the caller's to
// close. Failures return -1 (false) with errno set; nothing is printed.
#pragma once

#include <stddef.h>

// Opens the real directory `name` in `directory` for reading (a link at
// `name` fails with ELOOP or ENOTDIR).
int openDirectoryAt(int directory, const char* name);

// The same, making the directory with mode 0700 first when nothing is there.
int openOrMakeDirectoryAt(int directory, const char* name);

// Opens the directory that is to hold the entry `relativeName` below `top`
// ("a/b/c" gives a descriptor for a/b), making each missing directory on the
// way with mode 0700. *leaf points into relativeName at the last component.
// Empty and "." components on the way are passed over, as a path lookup
// does; a ".." anywhere, or a last component that is empty or ".", fails
// with EINVAL, and one longer than a name may be with ENAMETOOLONG.
int openEntryParentAt(int top, const char* relativeName, const char** leaf);

// The same without making anything: a missing directory fails with ENOENT.
int openExistingEntryParentAt(int top, const char* relativeName, const char** leaf);

// Creates or truncates the regular file `name` in `directory` for writing,
// mode 0666 less the creation mask; a link at `name` is not followed (ELOOP).
int createFileAt(int directory, const char* name);

// Places a symbolic link to `target` at `name`, replacing a file or link that
// is there (never a directory).
int placeLinkAt(int directory, const char* name, const char* target);

// True when the directory open at `directory` holds nothing but "." and "..".
// Reads from the descriptor's own position, which it rewinds first.
bool directoryIsEmpty(int directory);

// Removes everything inside the directory open at `directory`, depth first,
// never following a link; an entry that vanished meanwhile counts as removed,
// and a directory already removed counts as empty.
// Stops at the first entry that cannot be removed: -1 with errno, and `where`
// (a buffer of `capacity` bytes holding the directory's own path) gets that
// entry's relative path appended ("/a/b"), as far as it fits. 0 otherwise.
int removeContentsAt(int directory, char* where, size_t capacity);

// True when `name` in `parent` is still the directory open at `directory`
// (same device and inode), not followed when it is a link.
bool isStillNamedAt(int parent, const char* name, int directory);

// Removes the empty directory `name` from `parent` only while it is still the
// directory open at `directory` (same device and inode); otherwise -1 with
// errno ESTALE and nothing is removed.
int removeDirectoryIfSame(int parent, const char* name, int directory);

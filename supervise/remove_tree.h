// Depth-first removal of a directory tree without following symbolic links,
// relative to descriptors (common/pinned_directory.h).
#pragma once

// Removes the held target directory with everything below it, relative to
// its descriptor, and takes it out of its parent only while the name there
// is still that directory. A removal that cannot finish says on stderr what
// stayed: "Error, couldn't remove '<path>': <reason>".
void removeHeldTargetTree();

// 0 when everything below path and path itself were removed, -1 otherwise.
// path is opened without following a link there.
int removeTree(const char* path);

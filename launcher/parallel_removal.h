// Emptying the tree that the parallel unpack wrote, on threads. Freeing the
// pages of the files' content is most of what a removal costs and runs in
// parallel well, and a directory's removal may wait for the disk (a discard
// of its block), which is better overlapped with the rest than left to a
// walk at the end. So before the ordinary removal (supervise/remove_tree.h)
// walks the tree (launcher/run_tree.h), each thread unlinks its own run of the files and links
// the manifest names, and the directories it has passed, relative to
// directories opened below the target without following a link and without
// making any. Their failures are ignored: what they leave (a directory that
// another run still fills, whatever the program made or changed) is the
// ordinary removal's, which reports what stays.
#pragma once

#include "format/entry_metadata.h"

// From now on emptyTargetInParallel empties the held target so, on
// `threads` threads (the calling one among them).
void armParallelRemoval(const ManifestCursor& manifest, int threads);

// emptyTargetInParallel does nothing again.
void disarmParallelRemoval();

// Unlinks the manifest's entries below `target` on the threads, when armed.
void emptyTargetInParallel(int target);

// Unpacking an indexed payload on worker threads (format/payload_index.h).
//
// Each worker takes the costliest frame left (as the index's sizes tell: a
// large frame is not left to the end), decodes it with a decoder and window
// of its own and writes its records as one stretch (launcher/stream_unpack.h)
// relative to the target directory's descriptor, making the directories on
// the way as it meets them. A file that spans frames is made once, by the
// main thread; each worker writes its part at its offset, and the one that
// writes the last part finishes it. Workers block every signal. While they
// run, the main thread waits for them and for signals; on one it parks every
// worker at its next piece, takes the signals (a termination request removes
// the tree), then lets them go on, so a run that was asked to end fails at
// its next entry as the sequential path does. The sequential path runs the
// same stretch code over the whole stream, so the failure that comes first
// in the stream is the one both report. All threads are joined and their
// memory given back before this returns.
#pragma once

#include <stdint.h>

// Before anything is written: true when the linked payload is to be
// unpacked on worker threads. That needs a valid index that orders nothing
// between frames, names the sequential path writes the same way, more than
// one frame and more than one usable CPU, and ZOLVAR_THREADS (a limit on
// the workers, at most 8) other than 1. A damaged index ends the run with
// "Error, couldn't decode attached data.".
bool chooseParallelUnpack();

// The same over any blob in memory (a fuzz driver's); its consumed pages are
// not given back, since they may be anonymous memory.
bool chooseParallelUnpackOver(const unsigned char* blob, uint64_t blobSize);

// Writes every entry below launcherState.targetDirectory and sets
// programPath; every failure ends the process.
void unpackEntriesInParallel();

// How many workers chooseParallelUnpack settled on (0 before, or for the
// sequential path).
int parallelWorkerCount();

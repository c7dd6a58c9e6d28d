// The interpreter fields of the packed executables that start through the
// loader carried in the tree (format/interpreter_fill.h): each one gets the
// loader's absolute path as its file is unpacked, before the program runs.
#pragma once

#include <stdint.h>

// Reads the payload's list of such files and composes the loader's path
// below directory, the place where the tree will be when the program runs.
// A list that contradicts the manifest ends the run with the decode
// message; a directory too long for a field ends it before anything is
// unpacked.
void prepareInterpreterFill(const char* directory);

// The same over any blob in memory (a test's or fuzz driver's).
void prepareInterpreterFillOver(const unsigned char* blob, uint64_t blobSize,
                                const char* directory);

// Writes the loader's path into the field of the file open at descriptor,
// the entryIndex-th record of the stream, when it is one of them. Called
// once the file's content is written; false with errno set when the write
// fails.
bool fillInterpreterField(int descriptor, uint32_t entryIndex);

// Writing a whole buffer to a file, as the unpack and the interpreter fill
// both need it, and reading one whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes all `size` bytes: at `offset` with pwrite, or, for an offset below
// zero, at the file's position. False with errno set when a write fails;
// a write that takes nothing counts as EIO.
bool writeFully(int descriptor, const void* bytes, size_t size, int64_t offset);

// Reads all `size` bytes, with the same offsets. False when a read fails or
// the file ends first.
bool readFully(int descriptor, void* bytes, size_t size, int64_t offset);

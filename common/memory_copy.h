// Copies of memory for a C library whose own are slow to start: the
// decoder's matches are a few to a few hundred bytes long, and most of them
// are copied with memmove. A static launcher links these as memcpy and
// memmove (the file built with ZOLVAR_C_LIBRARY_NAMES); the unit test calls
// them by these names.
#pragma once

#include <stddef.h>

extern "C" {

// As memcpy: the two ranges must not overlap.
void* zolvarCopyMemory(void* destination, const void* source, size_t size);

// As memmove: the ranges may overlap either way.
void* zolvarMoveMemory(void* destination, const void* source, size_t size);
}

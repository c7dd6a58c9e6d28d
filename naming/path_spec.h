// Expansion of a directory template: literal bytes, and {NAME} variables
// matched ignoring case: TEMP, HOME, CACHE_DIR, PROGRAM, PROGRAM_BASE,
// PROGRAM_DIR, PID, TIME, TIME_US, RANDOM.
#pragma once

#include <stddef.h>

// Expands spec into out (capacity bytes, at least 1, NUL included).
// False: an unknown name, no room for a literal byte, no home directory, or
// an empty program path for {PROGRAM_DIR}; out then holds what was expanded.
// Aborts when an inserted value does not fit.
bool expandPathSpec(char* out, const char* spec, size_t capacity);

// True when every {NAME} in spec is a known variable (for checking at build time).
bool pathSpecNamesAreKnown(const char* spec);

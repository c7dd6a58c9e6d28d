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

// For checking a template at build time: true when spec holds a closed name
// that is no known variable; its first such name, cut to fit, is copied to
// unknownName (capacity bytes, at least 1). A name too long to be read is
// reported as its first 1023 bytes.
bool findUnknownPathSpecName(const char* spec, char* unknownName, size_t capacity);

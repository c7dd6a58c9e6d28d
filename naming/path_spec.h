// Expansion of a directory template (its reading: naming/path_spec_names.h)
// with the values of this run.
#pragma once

#include <stddef.h>

// Expands spec into out (capacity bytes, at least 1, NUL included).
// False: an unknown name, no room for a literal byte, no home directory, or
// an empty program path for {PROGRAM_DIR}; out then holds what was expanded.
// Aborts when an inserted value does not fit.
bool expandPathSpec(char* out, const char* spec, size_t capacity);

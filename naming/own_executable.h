// The launcher's own path, from the /proc/self/exe link, read once per process.
#pragma once

#include <stddef.h>

#include "common/launcher_state.h"

// The link text and its NUL, with one byte to spare.
constexpr size_t OWN_PATH_CACHE_SIZE = PATH_BUFFER_SIZE + 1;

// The link text (at most 4095 bytes); aborts when the link cannot be read.
const char* readExeLink();

// A cached copy of readExeLink(), nothing resolved or normalised.
const char* ownExecutablePath();

// Takes text as the link's text, as if it had been read, and forgets the
// cached copy; an empty text makes the next call read the link again. For
// checking {PROGRAM} and its kin against chosen paths.
void presetExeLinkText(const char* text);

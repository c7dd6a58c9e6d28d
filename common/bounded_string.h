// Copies into fixed buffers that never overflow: a result that would not fit
// with its terminator ends the run with abortRun(), without a message.
#pragma once

#include <stddef.h>

// Copies source into destination; aborts unless strlen(source) < capacity.
void copyBounded(char* destination, const char* source, size_t capacity);

// Appends source to the string in destination; aborts unless the joined
// length is strictly below capacity.
void appendBounded(char* destination, const char* source, size_t capacity);

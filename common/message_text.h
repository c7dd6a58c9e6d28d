// Message lines put together without the C library's printf, whose
// formatter (floating point and wide characters included) would be the
// largest part of a static launcher that only ever prints words, paths and
// whole numbers. Text that does not fit its buffer is cut short.
#pragma once

#include <stddef.h>

#include "common/launcher_state.h"

// Room for a full path with the words around it.
constexpr size_t MESSAGE_SIZE = PATH_BUFFER_SIZE + 256;

// Appends as much of text to the string in line (capacity bytes, at least 1)
// as fits with the terminator.
void appendCut(char* line, size_t capacity, const char* text);

// value in decimal, zero-padded to at least `digits` digits after any sign.
void formatDecimal(char* text, size_t capacity, long value, int digits = 1);

// text and a newline in one write to descriptor, cut to MESSAGE_SIZE. Not
// through stdio: a launcher cut short inside its data has the stream
// objects zeroed (descriptor 0, a lock held by nobody).
void writeLine(int descriptor, const char* text);

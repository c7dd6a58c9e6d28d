// Message lines put together without the C library's printf, whose
// formatter (floating point and wide characters included) would be the
// largest part of a static launcher that only ever prints words, paths and
// whole numbers. Text that does not fit its buffer is cut short.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "common/launcher_state.h"

// Room for a full path with the words around it.
constexpr size_t MESSAGE_SIZE = PATH_BUFFER_SIZE + 256;

// Appends as much of text to the string in line (capacity bytes, at least 1)
// as fits with the terminator.
void appendCut(char* line, size_t capacity, const char* text);

// value in decimal, zero-padded to at least `digits` digits after any sign.
void formatDecimal(char* text, size_t capacity, long value, int digits = 1);

// text and a newline in one write to stream, cut to MESSAGE_SIZE.
void writeLine(FILE* stream, const char* text);

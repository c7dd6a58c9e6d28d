// Pull reader over the payload frame: decodes on demand into one fixed window
// of READER_WINDOW_SIZE bytes and hands the entry stream out in order. Every
// failure ends the process with "Error, couldn't decode attached data." (or
// "Error, couldn't allocate memory." while opening), status 2.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

constexpr size_t READER_WINDOW_SIZE = 131072;

// Opens the reader over the linked blob (frame starts after the magic).
void openPayloadReader();

// Same, over any blob in memory; the launcher passes its own.
void openPayloadReaderOver(const unsigned char* blob, uint64_t blobSize);

// Stores the next stream byte in *out.
void readStreamByte(unsigned char* out);

// Copies the next n stream bytes to dst; a run may span any number of windows.
void readStreamBytes(void* dst, size_t n);

// Decodes the next 1 to capacity stream bytes into out, past what the
// reads above left in the window, and returns their count.
size_t readStreamInto(unsigned char* out, size_t capacity);

// Frees the decoder, then the window, and leaves the reader as before its
// opening; also after a run that ended part way (a fuzz driver's).
void closePayloadReader();

// The window as it stands, for the reader's own test.
const ZSTD_outBuffer& payloadReaderWindow();

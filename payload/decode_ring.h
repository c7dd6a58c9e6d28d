// A frame decoded block by block straight into memory of the caller's, so
// that decoded bytes are parsed and written from where the decoder put them
// rather than copied out of a window of its own. The byte at stream offset s
// sits at bytes + s % size: a block that runs past the ring's end lands in
// the slack behind it and is copied to the ring's start.
#pragma once

#include <stddef.h>
#include <stdint.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

// The ring's size is a multiple of this, so that no stretch of the stream
// that starts at a multiple of it and is no longer wraps.
constexpr size_t DECODE_RING_GRAIN = 512 << 10;

struct DecodeRing {
  unsigned char* bytes;
  size_t size;
  size_t mapped;  // size and the slack, or 0 when nothing is mapped
};

// The ring that holds a frame's window of windowSize bytes, the grain before
// the decoding position and one block being decoded; 0 for a window larger
// than the decoder takes (2^27 bytes).
size_t decodeRingSize(uint64_t windowSize);

// What a ring of ringSize bytes maps.
size_t decodeRingMapping(size_t ringSize);

// Maps a ring of ringSize bytes; false without the memory.
bool mapDecodeRing(DecodeRing* ring, size_t ringSize);

void unmapDecodeRing(DecodeRing* ring);

// Feeds the frame the srcSize bytes it asked for
// (ZSTD_nextSrcSizeToDecompress) and puts what they decode to at stream
// offset `at` and on; returns their count, or libzstd's error code.
size_t decodeIntoRing(ZSTD_DCtx* decoder, const DecodeRing& ring, uint64_t at, const void* src,
                      size_t srcSize);

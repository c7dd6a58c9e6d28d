// Pull reader over the payload frames: decodes them block by block on demand
// into its ring (payload/decode_ring.h) and hands the entry stream out in
// order. Every failure ends the process with "Error, couldn't decode attached
// data." (or "Error, couldn't allocate memory." for the ring), status 2.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/decode_ring.h"

// Opens the reader over the linked blob (frame starts after the magic).
void openPayloadReader();

// Same, over any blob in memory; the launcher passes its own.
void openPayloadReaderOver(const unsigned char* blob, uint64_t blobSize);

// Decodes on until the next 1 to capacity stream bytes are in the ring, at
// their stream offset modulo its size, and returns their count. They never
// run past the ring's end, and stay there until the stream has gone a grain
// (DECODE_RING_GRAIN) past them; a ring that grows for a frame's larger
// window takes along the grain being handed out.
size_t readStreamPiece(size_t capacity);

// The ring as it stands.
const DecodeRing& payloadReaderRing();

// Frees the decoder, then the ring, and leaves the reader as before its
// opening; also after a run that ended part way (a fuzz driver's).
void closePayloadReader();

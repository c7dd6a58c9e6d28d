#include "payload/stream_reader.h"

#include <string.h>

#include "common/diagnostics.h"
#include "format/payload_format.h"
#include "payload/consumed_input.h"
#include "payload/payload_blob.h"

namespace {

struct PayloadReader {
  ZSTD_inBuffer input;
  ZSTD_DCtx* decoder;
  DecodeRing ring;
  uint64_t handedOut;   // stream bytes handed out
  uint64_t decodedEnd;  // stream bytes decoded into the ring
  bool inFrame;
};

PayloadReader reader = {};

// A frame is begun only once every byte decoded is handed out: the grain
// that holds them is all a larger ring must take along.
void fitRing(uint64_t windowSize) {
  size_t size = decodeRingSize(windowSize);
  if (size == 0) dieUndecodable();
  DecodeRing& ring = reader.ring;
  if (size <= ring.size) return;
  DecodeRing grown;
  if (!mapDecodeRing(&grown, size)) dieWithMessage("Error, couldn't allocate memory.");
  uint64_t grainStart = reader.handedOut - reader.handedOut % DECODE_RING_GRAIN;
  if (ring.mapped != 0) {
    memcpy(grown.bytes + grainStart % grown.size, ring.bytes + grainStart % ring.size,
           static_cast<size_t>(reader.handedOut - grainStart));
  }
  unmapDecodeRing(&ring);
  ring = grown;
}

void beginFrame() {
  const ZSTD_inBuffer& input = reader.input;
  ZSTD_frameHeader header;
  const unsigned char* start = static_cast<const unsigned char*>(input.src) + input.pos;
  // Not a whole header before the input's end is no frame either.
  if (ZSTD_getFrameHeader(&header, start, input.size - input.pos) != 0) dieUndecodable();
  fitRing(header.frameType == ZSTD_frame ? header.windowSize : 0);
  if (ZSTD_isError(ZSTD_decompressBegin(reader.decoder))) dieUndecodable();
  reader.inFrame = true;
}

// Feeds the decoder the next bytes it asks for: a frame's header, a block,
// a skipped frame or a checksum, which may decode to nothing.
void decodeStep() {
  ZSTD_inBuffer& input = reader.input;
  if (!reader.inFrame) beginFrame();
  size_t need = ZSTD_nextSrcSizeToDecompress(reader.decoder);
  if (input.size - input.pos < need) dieUndecodable();
  const unsigned char* src = static_cast<const unsigned char*>(input.src) + input.pos;
  size_t decoded = decodeIntoRing(reader.decoder, reader.ring, reader.decodedEnd, src, need);
  if (ZSTD_isError(decoded)) dieUndecodable();
  input.pos += need;
  reader.decodedEnd += decoded;
  releaseConsumedInput(input);
  reader.inFrame = ZSTD_nextSrcSizeToDecompress(reader.decoder) != 0;
}

}  // namespace

void openPayloadReader() {
  openPayloadReaderOver(payloadBlobStart(), PAYLOAD_BLOB_SIZE);
  beginReleasingConsumedInput(reader.input);
}

void openPayloadReaderOver(const unsigned char* blob, uint64_t blobSize) {
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  if (decoder == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  reader.decoder = decoder;
  reader.ring = DecodeRing{};
  reader.handedOut = 0;
  reader.decodedEnd = 0;
  reader.inFrame = false;
  reader.input = ZSTD_inBuffer{blob + PAYLOAD_MAGIC_SIZE,
                               static_cast<size_t>(blobSize - PAYLOAD_MAGIC_SIZE), 0};
}

size_t readStreamPiece(size_t capacity) {
  // A frame's last bytes are handed out once its checksum is checked.
  while (reader.decodedEnd == reader.handedOut ||
         (reader.inFrame && ZSTD_nextInputType(reader.decoder) == ZSTDnit_checksum)) {
    decodeStep();
  }
  uint64_t ready = reader.decodedEnd - reader.handedOut;
  size_t toRingEnd = reader.ring.size - static_cast<size_t>(reader.handedOut % reader.ring.size);
  size_t take = ready < capacity ? static_cast<size_t>(ready) : capacity;
  if (take > toRingEnd) take = toRingEnd;
  reader.handedOut += take;
  return take;
}

const DecodeRing& payloadReaderRing() {
  return reader.ring;
}

void closePayloadReader() {
  ZSTD_freeDCtx(reader.decoder);
  unmapDecodeRing(&reader.ring);
  reader.decoder = nullptr;
  reader.input = ZSTD_inBuffer{};
  reader.handedOut = 0;
  reader.decodedEnd = 0;
  reader.inFrame = false;
  endReleasingConsumedInput();
}

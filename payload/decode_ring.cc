#include "payload/decode_ring.h"

#include <string.h>
#include <sys/mman.h>

namespace {

// One block and what the decoder may write past its end.
constexpr size_t SLACK = ZSTD_BLOCKSIZE_MAX + 64;
constexpr uint64_t LARGEST_WINDOW = uint64_t{1} << 27;

}  // namespace

size_t decodeRingSize(uint64_t windowSize) {
  if (windowSize > LARGEST_WINDOW) return 0;
  // A block goes at most SLACK bytes past the decoding position, so what lies
  // further on in the ring is at least size - SLACK bytes back in the stream.
  uint64_t kept = windowSize > DECODE_RING_GRAIN ? windowSize : DECODE_RING_GRAIN;
  uint64_t need = kept + SLACK;
  return static_cast<size_t>((need + DECODE_RING_GRAIN - 1) / DECODE_RING_GRAIN *
                             DECODE_RING_GRAIN);
}

size_t decodeRingMapping(size_t ringSize) {
  return ringSize + SLACK;
}

bool mapDecodeRing(DecodeRing* ring, size_t ringSize) {
  size_t mapped = decodeRingMapping(ringSize);
  void* bytes = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return false;
  *ring = DecodeRing{static_cast<unsigned char*>(bytes), ringSize, mapped};
  return true;
}

void unmapDecodeRing(DecodeRing* ring) {
  if (ring->mapped != 0) munmap(ring->bytes, ring->mapped);
  *ring = DecodeRing{};
}

size_t decodeIntoRing(ZSTD_DCtx* decoder, const DecodeRing& ring, uint64_t at, const void* src,
                      size_t srcSize) {
  size_t offset = static_cast<size_t>(at % ring.size);
  unsigned char* dst = ring.bytes + offset;
  size_t decoded = ZSTD_decompressContinue(decoder, dst, SLACK, src, srcSize);
  if (ZSTD_isError(decoded)) return decoded;
  // The decoder keeps the block where it is, as the history of the next one.
  if (offset + decoded > ring.size)
    memcpy(ring.bytes, ring.bytes + ring.size, offset + decoded - ring.size);
  return decoded;
}

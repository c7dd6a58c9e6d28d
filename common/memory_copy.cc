#include "common/memory_copy.h"

#include <stdint.h>

namespace {

typedef unsigned char Block __attribute__((vector_size(16)));
typedef uint64_t Word;
typedef uint32_t HalfWord;
typedef uint16_t Pair;

// Reached through this, a value may sit at any address and alias anything.
template <typename T>
struct __attribute__((packed, may_alias)) Unaligned {
  T value;
};

constexpr size_t BLOCK = sizeof(Block);
constexpr size_t STRIDE = 4 * BLOCK;
// A copy up to this long is loaded whole before its first store; longer
// ones go through the loops.
constexpr size_t SHORT_COPY = 2 * STRIDE;

template <typename T>
inline T load(const unsigned char* at) {
  return reinterpret_cast<const Unaligned<T>*>(at)->value;
}

template <typename T>
inline void store(unsigned char* at, T value) {
  reinterpret_cast<Unaligned<T>*>(at)->value = value;
}

// Two pieces of `T` that overlap in the middle: sizes from sizeof(T) to
// twice that.
template <typename T>
inline void copyEnds(unsigned char* destination, const unsigned char* source, size_t size) {
  T first = load<T>(source);
  T last = load<T>(source + size - sizeof(T));
  store(destination, first);
  store(destination + size - sizeof(T), last);
}

// Sizes up to SHORT_COPY. As everything is loaded before anything is
// stored, the ranges may overlap either way.
inline void copyShort(unsigned char* destination, const unsigned char* source, size_t size) {
  if (size <= BLOCK) {
    if (size >= sizeof(Word)) {
      copyEnds<Word>(destination, source, size);
    } else if (size >= sizeof(HalfWord)) {
      copyEnds<HalfWord>(destination, source, size);
    } else if (size >= sizeof(Pair)) {
      copyEnds<Pair>(destination, source, size);
    } else if (size == 1) {
      *destination = *source;
    }
    return;
  }
  if (size <= 2 * BLOCK) {
    copyEnds<Block>(destination, source, size);
    return;
  }
  const unsigned char* sourceEnd = source + size;
  unsigned char* destinationEnd = destination + size;
  Block a = load<Block>(source);
  Block b = load<Block>(source + BLOCK);
  Block c = load<Block>(sourceEnd - 2 * BLOCK);
  Block d = load<Block>(sourceEnd - BLOCK);
  if (size <= STRIDE) {
    store(destination, a);
    store(destination + BLOCK, b);
    store(destinationEnd - 2 * BLOCK, c);
    store(destinationEnd - BLOCK, d);
    return;
  }
  Block e = load<Block>(source + 2 * BLOCK);
  Block f = load<Block>(source + 3 * BLOCK);
  Block g = load<Block>(sourceEnd - 4 * BLOCK);
  Block h = load<Block>(sourceEnd - 3 * BLOCK);
  store(destination, a);
  store(destination + BLOCK, b);
  store(destination + 2 * BLOCK, e);
  store(destination + 3 * BLOCK, f);
  store(destinationEnd - 4 * BLOCK, g);
  store(destinationEnd - 3 * BLOCK, h);
  store(destinationEnd - 2 * BLOCK, c);
  store(destinationEnd - BLOCK, d);
}

// From the front, in strides stored at block boundaries of the destination.
// Right for a destination below an overlapping source too: each stride is
// loaded before it is stored, and a store reaches only source bytes already
// loaded. The first block and the last stride are loaded at the start and
// stored at the end.
void copyForward(unsigned char* destination, const unsigned char* source, size_t size) {
  Block head = load<Block>(source);
  const unsigned char* sourceEnd = source + size;
  Block tail0 = load<Block>(sourceEnd - 4 * BLOCK);
  Block tail1 = load<Block>(sourceEnd - 3 * BLOCK);
  Block tail2 = load<Block>(sourceEnd - 2 * BLOCK);
  Block tail3 = load<Block>(sourceEnd - BLOCK);
  unsigned char* start = destination;
  unsigned char* destinationEnd = destination + size;
  size_t skip = BLOCK - (reinterpret_cast<uintptr_t>(destination) & (BLOCK - 1));
  destination += skip;
  source += skip;
  size -= skip;
  for (; size > STRIDE; size -= STRIDE) {
    Block a = load<Block>(source);
    Block b = load<Block>(source + BLOCK);
    Block c = load<Block>(source + 2 * BLOCK);
    Block d = load<Block>(source + 3 * BLOCK);
    store(destination, a);
    store(destination + BLOCK, b);
    store(destination + 2 * BLOCK, c);
    store(destination + 3 * BLOCK, d);
    destination += STRIDE;
    source += STRIDE;
  }
  store(destinationEnd - 4 * BLOCK, tail0);
  store(destinationEnd - 3 * BLOCK, tail1);
  store(destinationEnd - 2 * BLOCK, tail2);
  store(destinationEnd - BLOCK, tail3);
  store(start, head);
}

// The mirror of copyForward, from the back, for a destination above an
// overlapping source.
void copyBackward(unsigned char* destination, const unsigned char* source, size_t size) {
  Block head0 = load<Block>(source);
  Block head1 = load<Block>(source + BLOCK);
  Block head2 = load<Block>(source + 2 * BLOCK);
  Block head3 = load<Block>(source + 3 * BLOCK);
  Block tail = load<Block>(source + size - BLOCK);
  unsigned char* destinationEnd = destination + size;
  const unsigned char* sourceEnd = source + size;
  unsigned char* lastBlock = destinationEnd - BLOCK;
  size_t skip = reinterpret_cast<uintptr_t>(destinationEnd) & (BLOCK - 1);
  destinationEnd -= skip;
  sourceEnd -= skip;
  size -= skip;
  for (; size > STRIDE; size -= STRIDE) {
    destinationEnd -= STRIDE;
    sourceEnd -= STRIDE;
    Block a = load<Block>(sourceEnd);
    Block b = load<Block>(sourceEnd + BLOCK);
    Block c = load<Block>(sourceEnd + 2 * BLOCK);
    Block d = load<Block>(sourceEnd + 3 * BLOCK);
    store(destinationEnd + 3 * BLOCK, d);
    store(destinationEnd + 2 * BLOCK, c);
    store(destinationEnd + BLOCK, b);
    store(destinationEnd, a);
  }
  store(destination, head0);
  store(destination + BLOCK, head1);
  store(destination + 2 * BLOCK, head2);
  store(destination + 3 * BLOCK, head3);
  store(lastBlock, tail);
}

}  // namespace

extern "C" {

void* zolvarCopyMemory(void* destination, const void* source, size_t size) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  if (size <= SHORT_COPY) {
    copyShort(to, from, size);
  } else {
    copyForward(to, from, size);
  }
  return destination;
}

void* zolvarMoveMemory(void* destination, const void* source, size_t size) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  uintptr_t ahead = reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from);
  // The decoder copies a stored block that was read to its place onto itself.
  if (ahead == 0) return destination;
  if (size <= SHORT_COPY) {
    copyShort(to, from, size);
  } else if (ahead < size) {
    copyBackward(to, from, size);
  } else {
    copyForward(to, from, size);
  }
  return destination;
}

#if defined(ZOLVAR_C_LIBRARY_NAMES)
void* memcpy(void* destination, const void* source, size_t size)
    __attribute__((alias("zolvarCopyMemory")));
void* memmove(void* destination, const void* source, size_t size)
    __attribute__((alias("zolvarMoveMemory")));
#endif
}

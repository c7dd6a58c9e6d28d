/*
 * Computes SHA-256 over bytes that arrive in pieces of any length. update() passes whole 64-byte
 * blocks to the block function the constructor chose and keeps the rest in block_, and finish()
 * pads through the same update() and reads the digest out of state_. Both block functions take the
 * same eight state words and give the same result, so the choice changes only the speed.
 * sha256FileHex() runs a file through this in one pass.
 */
#include "tool/sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <vector>

#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

// Both engines read this table, the instructions four words at a time from ROUND_CONSTANTS + 4 *
// i, so it must stay an unbroken array of 32-bit words in round order.
constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// bits must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotateRight(uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

// The casts come before the shifts because a byte is promoted to signed int, where 0x80 << 24 does
// not fit.
uint32_t loadBigEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// One 64-byte block at a time, as FIPS 180-4 writes it.
void compressBlocksPortably(uint32_t* state, const unsigned char* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t schedule[64];
    for (int i = 0; i < 16; ++i) schedule[i] = loadBigEndian32(blocks + 4 * i);
    // Each further word depends on those 2, 7, 15 and 16 places before it, so they are made in
    // ascending order. All sums wrap modulo 2^32, which the algorithm requires and uint32_t gives.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotateRight(schedule[i - 15], 7) ^ rotateRight(schedule[i - 15], 18) ^
                    (schedule[i - 15] >> 3);
      uint32_t s1 = rotateRight(schedule[i - 2], 17) ^ rotateRight(schedule[i - 2], 19) ^
                    (schedule[i - 2] >> 10);
      schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
      uint32_t choice = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + schedule[i];
      uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
      uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, not stored over it; that links
    // each block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// The instructions keep the state as ABEF and CDGH and take four rounds'
// message words, big-endian, with their constants added; each sha256rnds2
// does two rounds.
__attribute__((target("sha,sse4.1"))) void compressBlocksWithInstructions(
    uint32_t* state, const unsigned char* blocks, size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // From the top lane down, dcba now holds C D A B and efgh holds E F G H. The align then joins A
  // B with E F, and the blend joins C D with G H.
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
  for (; count > 0; --count, blocks += 64) {
    __m128i abefBefore = abef;
    __m128i cdghBefore = cdgh;
    __m128i words[16];
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        words[i] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
      } else {
        // words[i] holds schedule words 4i to 4i + 3. The align picks the four words that lie 7
        // back: for i = 4, making words 16 to 19, these are 9 to 12. msg2 comes last because its
        // upper two results need the lower two new words.
        __m128i partial = _mm_sha256msg1_epu32(words[i - 4], words[i - 3]);
        partial = _mm_add_epi32(partial, _mm_alignr_epi8(words[i - 1], words[i - 2], 4));
        words[i] = _mm_sha256msg2_epu32(partial, words[i - 1]);
      }
      __m128i message = _mm_add_epi32(
          words[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * i)));
      // Two rounds turn the old ABEF into the new CDGH, so only one half is computed and the
      // variables swap roles. The second call swaps them back, which is why no move is needed. It
      // reads its two message words from the low lanes, where the shuffle by 0x0E puts the upper
      // pair.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Undoes the lane order from the start, so that state again holds a to h in memory order, as the
  // portable function leaves it.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// SSSE3 and SSE4.1 are asked for as well, since the byte shuffle, the align and the blend around
// the SHA instructions need them.
bool processorHasShaInstructions() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  bool ssse3 = (ecx & bit_SSSE3) != 0;
  bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

#else

// Lets the constructor name the same function on every architecture; it is not selected here, as
// the check below returns false.
constexpr void (*compressBlocksWithInstructions)(uint32_t*, const unsigned char*,
                                                 size_t) = compressBlocksPortably;

bool processorHasShaInstructions() {
  return false;
}

#endif

}  // namespace

bool sha256InstructionsPresent() {
  // A function's static is initialized once, even with several threads, so cpuid is not repeated
  // for each hash.
  static const bool present = processorHasShaInstructions();
  return present;
}

Sha256::Sha256(Sha256Engine engine)
    : compressBlocks_(engine == Sha256Engine::Fastest && sha256InstructionsPresent()
                          ? compressBlocksWithInstructions
                          : compressBlocksPortably),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Whole blocks are hashed where they lie; only a block's start or end that
// a call leaves is copied.
void Sha256::update(const void* data, size_t size) {
  // With 40 bytes waiting and 100 arriving, 24 complete the block, one whole block is hashed in
  // place and 12 are kept. Between calls blockFill_ is therefore always below 64.
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  totalBytes_ += size;
  if (blockFill_ > 0) {
    size_t take = std::min(sizeof block_ - blockFill_, size);
    memcpy(block_ + blockFill_, bytes, take);
    blockFill_ += take;
    bytes += take;
    size -= take;
    // Without this return the copy at the end would overwrite the start of the unfinished block.
    if (blockFill_ < sizeof block_) return;
    compressBlocks_(state_, block_, 1);
    blockFill_ = 0;
  }
  size_t whole = size / sizeof block_;
  if (whole > 0) compressBlocks_(state_, bytes, whole);
  bytes += whole * sizeof block_;
  size -= whole * sizeof block_;
  memcpy(block_, bytes, size);
  blockFill_ = size;
}

std::array<unsigned char, 32> Sha256::finish() {
  // Taken before the padding, which update() adds to totalBytes_ too. The padding also changes the
  // state, so finish() is called once, after the last update().
  uint64_t bitLength = totalBytes_ * 8;
  const unsigned char one = 0x80;
  update(&one, 1);
  // Zeros up to byte 56 leave room for the 8-byte length. After 55 message bytes the 0x80 already
  // reaches 56 and one block is enough; after 56 the zeros run on into a second block.
  const unsigned char zero = 0;
  while (blockFill_ != 56) update(&zero, 1);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bitLength >> (56 - 8 * i));
  update(length, sizeof length);
  std::array<unsigned char, 32> digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

std::string sha256FileHex(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw osError(path, errno);
  Sha256 hash;
  // 1 MiB is a multiple of 64, so full reads are hashed without a copy through block_.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t got = read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that interrupted the read before any byte came is no error; the read is repeated.
      if (errno == EINTR) continue;
      throw osError(path, errno);
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(got));
  }
  return digestHex(hash.finish());
}

std::string digestHex(const std::array<unsigned char, 32>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

/*
 * Makes a short text token out of eight random bytes. The bytes come from the system's random
 * device or, if any step of reading it fails, from a small generator seeded with a processor
 * counter mixed with a stack address. Either way all eight are filled before the encoder runs, and
 * nothing is kept between calls.
 */
#include "naming/random_token.h"

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

namespace {

bool readDeviceBytes(unsigned char bytes[8]) {
  int descriptor = open("/dev/urandom", O_RDONLY);
  if (descriptor < 0) return false;
  ssize_t count = read(descriptor, bytes, 8);
  close(descriptor);
  // A short read counts as a failure, so the fallback then overwrites all eight bytes.
  return count == 8;
}

// The processor's cycle or tick counter; 0 where there is none to read.
uint64_t timeStampCounter() {
#if defined(__x86_64__)
  uint32_t low;
  uint32_t high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  return static_cast<uint64_t>(high) << 32 | low;
#elif defined(__aarch64__)
  uint64_t ticks;
  __asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(ticks));
  return ticks;
#else
  return 0;
#endif
}

uint32_t fallbackSeed() {
  uint64_t counter = timeStampCounter();
  int local = 0;
  uint64_t address = reinterpret_cast<uintptr_t>(&local);
  return static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32) ^
         static_cast<uint32_t>(address >> 32) ^ static_cast<uint32_t>(address);
}

}  // namespace

void fallbackRandomBytes(uint32_t seed, unsigned char bytes[8]) {
  // Shifts and exclusive ors turn a zero state into zero again, so every byte would be 0.
  uint32_t state = seed == 0 ? 1 : seed;
  for (int i = 0; i < 8; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<unsigned char>(state);
  }
}

void encodeRandomToken(const unsigned char bytes[8], char* token) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  // 64 bits: ten groups of six, then the last four bits followed by two zeros.
  for (int i = 0; i < 10; ++i) token[i] = RANDOM_TOKEN_ALPHABET[(bits >> (58 - 6 * i)) & 63];
  // The loop's shifts run from 58 down to 4 and leave four bits: 15 becomes index 60, the
  // character 8.
  token[10] = RANDOM_TOKEN_ALPHABET[(bits & 15) << 2];
  token[RANDOM_TOKEN_LENGTH] = '\0';
}

void drawRandomToken(char* token) {
  unsigned char bytes[8];
  if (!readDeviceBytes(bytes)) fallbackRandomBytes(fallbackSeed(), bytes);
  encodeRandomToken(bytes, token);
}

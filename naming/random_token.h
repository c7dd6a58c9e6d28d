// The {RANDOM} token: eight bytes from /dev/urandom, or from a generator
// seeded by the time-stamp counter when the device cannot be read, written as
// 11 base64url characters.
#pragma once

#include <stdint.h>

constexpr int RANDOM_TOKEN_LENGTH = 11;

// base64url: the characters of a token, each standing for six bits.
constexpr char RANDOM_TOKEN_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline bool isRandomTokenCharacter(char c) {
  for (const char* letter = RANDOM_TOKEN_ALPHABET; *letter != '\0'; ++letter) {
    if (*letter == c) return true;
  }
  return false;
}

// Fills token (12 bytes) with 11 base64url characters from 8 fresh bytes.
void drawRandomToken(char* token);

// Unpadded base64url of 8 bytes: 11 characters and a NUL.
void encodeRandomToken(const unsigned char bytes[8], char* token);

// Eight fallback bytes from xorshift32 (13, 17, 5); a seed of 0 counts as 1.
void fallbackRandomBytes(uint32_t seed, unsigned char bytes[8]);

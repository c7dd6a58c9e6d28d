/*
 * Tests the token code from its fixed parts outward: the fallback generator against known bytes,
 * the encoder against known texts, then a real draw, where only the form and the difference
 * between two draws can be checked. Output buffers are larger than a token and filled with '#', so
 * that a write too far shows.
 */
#include "naming/random_token.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

constexpr const char* TOKEN_CHARACTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(FallbackRandomBytesTest, SeedOneGivesTheKnownBytesAndSeedZeroRunsAsSeedOne) {
  // From seed 1 the first round goes 0x2001, unchanged by the right shift, then 0x42021, whose low
  // byte is 0x21.
  const std::vector<unsigned char> fromSeedOne = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
  for (uint32_t seed : {1u, 0u}) {
    SCOPED_TRACE(seed);
    unsigned char bytes[8] = {};
    fallbackRandomBytes(seed, bytes);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8), fromSeedOne);
  }
}

TEST(EncodeRandomTokenTest, IsUnpaddedBase64UrlOfTheEightBytes) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* token;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "__________8"},
      {{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}, "IQHFT9HQGrI"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "AAECAwQFBgc"},
      {{0xFB, 0xFF, 0xBF, 0x00, 0x10, 0x83, 0x80, 0x0F}, "-_-_ABCDgA8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    char token[16];
    memset(token, '#', sizeof token);
    encodeRandomToken(c.bytes.data(), token);
    EXPECT_STREQ(token, c.token);
    // Index 11 holds the NUL, so 12 is the first byte that must stay untouched.
    EXPECT_EQ(token[12], '#') << "wrote past the terminator";
  }
}

TEST(DrawRandomTokenTest, GivesElevenTokenCharactersFreshEachTime) {
  char first[16];
  char second[16];
  memset(first, '#', sizeof first);
  drawRandomToken(first);
  drawRandomToken(second);
  EXPECT_EQ(strspn(first, TOKEN_CHARACTERS), 11u) << first;
  EXPECT_EQ(first[12], '#');
  EXPECT_STRNE(first, second);
}

}  // namespace

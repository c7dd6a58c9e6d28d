/*
 * Checks both engines of Sha256 against published digests and against each other. digestOf() feeds
 * the data in pieces of a chosen length, so the same expected digest also tests how update()
 * carries partial blocks between calls.
 */
#include "tool/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Written out here so that the digests do not depend on digestHex().
std::string hexOf(const std::array<unsigned char, 32>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string digestOf(const std::string& data, size_t piece,
                     Sha256Engine engine = Sha256Engine::Fastest) {
  Sha256 hash(engine);
  // Empty data makes no update() call at all, so finish() alone is tested.
  for (size_t at = 0; at < data.size(); at += piece) {
    hash.update(data.data() + at, std::min(piece, data.size() - at));
  }
  return hexOf(hash.finish());
}

// The published test vectors, fed whole and in pieces that straddle blocks.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    for (Sha256Engine engine : {Sha256Engine::Fastest, Sha256Engine::Portable}) {
      // 63 and 65 shift the block boundary with every call, 200 mixes whole blocks with a rest,
      // and 1 MiB passes each case in one call.
      for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{63}, size_t{65}, size_t{200}}) {
        if (piece == 1 && c.data.size() > 1000) continue;
        EXPECT_EQ(digestOf(c.data, piece, engine), c.digest)
            << c.data.size() << " in pieces of " << piece << (engine == Sha256Engine::Portable);
      }
    }
  }
}

// The processor's instructions and the portable rounds agree on bytes of
// every value, at every length around a block's.
TEST(Sha256, TheInstructionsAgreeWithThePortableRounds) {
  if (!sha256InstructionsPresent()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::string data;
  unsigned state = 7;
  // A fixed seed gives the same bytes in every run.
  while (data.size() < 5000) {
    state = state * 1103515245 + 12345;
    data += static_cast<char>(state >> 16);
  }
  // 55 is the longest message whose padding fits into its own block, 56 the first to need another;
  // 119 is 55 one block later.
  for (size_t length : {0, 55, 56, 63, 64, 65, 119, 128, 1000, 4999}) {
    std::string prefix = data.substr(0, length);
    EXPECT_EQ(digestOf(prefix, 1 << 20), digestOf(prefix, 1 << 20, Sha256Engine::Portable))
        << length;
  }
}

}  // namespace

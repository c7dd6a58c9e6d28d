#include "tool/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hexOf(const std::array<unsigned char, 32>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string digestOf(const std::string& data, size_t piece) {
  Sha256 hash;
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
    for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{63}, size_t{65}}) {
      if (piece == 1 && c.data.size() > 1000) continue;
      EXPECT_EQ(digestOf(c.data, piece), c.digest) << c.data.size() << " in pieces of " << piece;
    }
  }
}

}  // namespace

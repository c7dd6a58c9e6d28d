// SHA-256 (FIPS 180-4), for the content key of a cached launcher.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  std::array<unsigned char, 32> finish();

 private:
  void compressBlock(const unsigned char* block);

  uint32_t state_[8];
  unsigned char block_[64];
  size_t blockFill_ = 0;
  uint64_t totalBytes_ = 0;
};

// Lower-case hexadecimal of the digest of a whole file's bytes.
std::string sha256FileHex(const std::string& path);
std::string digestHex(const std::array<unsigned char, 32>& digest);

// SHA-256 (FIPS 180-4), for the content key of a cached launcher.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>

// Blocks go through the processor's SHA instructions where it has them
// (x86-64 SHA extensions): hashing a payload costs a tenth of the time.
enum class Sha256Engine { Fastest, Portable };

// Whether the processor has the SHA instructions that Fastest uses.
bool sha256InstructionsPresent();

class Sha256 {
 public:
  explicit Sha256(Sha256Engine engine = Sha256Engine::Fastest);
  void update(const void* data, size_t size);
  std::array<unsigned char, 32> finish();

 private:
  using BlockFunction = void (*)(uint32_t* state, const unsigned char* blocks, size_t count);

  BlockFunction compressBlocks_;
  uint32_t state_[8];
  unsigned char block_[64];
  size_t blockFill_ = 0;
  uint64_t totalBytes_ = 0;
};

// Lower-case hexadecimal of the digest of a whole file's bytes.
std::string sha256FileHex(const std::string& path);
std::string digestHex(const std::array<unsigned char, 32>& digest);

// Writing a payload blob: "QOV", one zstd frame holding the entry stream,
// and the 8-byte little-endian trailer with the trailer's own offset. The
// frame is produced in streaming fashion straight into the blob file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "tool/file_util.h"

struct ZSTD_CCtx_s;

struct CompressionSettings {
  int level = 19;
  // The launcher's decoder memory grows with the window.
  int windowLog = 23;
};

// Throws ToolError naming the option when a setting is outside what the
// launcher can decode or zstd accepts.
void checkCompressionSettings(const CompressionSettings& settings);

class PayloadWriter {
 public:
  // Creates (or truncates) the blob file and writes the magic.
  PayloadWriter(const std::string& blobPath, const CompressionSettings& settings);
  ~PayloadWriter();
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  // Called after every step of the compressor with the entry stream bytes
  // compressed so far, which lag behind those written while the workers
  // are busy.
  void onProgress(std::function<void(uint64_t compressedInput)> progress) {
    progress_ = std::move(progress);
  }

  // Writes a frame that is already made (a skippable one) as it is; only
  // before the first write().
  void writeRawFrame(const void* data, size_t size);
  // Appends entry stream bytes to the frame.
  void write(const void* data, size_t size);
  // Ends the frame, writes the trailer, closes the file and frees the
  // compressor with its worker threads; returns the blob's length.
  uint64_t finish();

 private:
  void compress(const void* data, size_t size, int endDirective);

  std::string path_;
  UniqueFd fd_;
  ZSTD_CCtx_s* context_ = nullptr;
  std::string output_;
  uint64_t frameLength_ = 0;
  std::function<void(uint64_t)> progress_;
};

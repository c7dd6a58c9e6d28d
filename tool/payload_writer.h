// Writing a payload blob: "QOV", the manifest, the entry stream cut into
// independent zstd frames (compressed on every core), the index frame that
// tells a launcher where each one starts, and the 8-byte little-endian
// trailer with the trailer's own offset. Frames go into the blob file as
// they are done.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/payload_index.h"
#include "tool/code_ranges.h"
#include "tool/file_util.h"
#include "tool/frame_compressor.h"
#include "tool/frame_cutter.h"
#include "tool/sha256.h"

// Without --frame-size a stream gets two frames for each of a launcher's 8
// workers (one each leaves them waiting for the slowest), in frames of 8 to
// 16 MiB: each frame starts without the window before it, which costs some
// 15 to 50 KB at level 19, so a frame is as large as keeps the workers busy.
// A stream without a file of a frame's length is then cut into frames of
// one length, so that none is short (a 59 MB stream: 7 frames of 8.4 MB
// rather than 7 of 8 MiB and one of 80 KB, 24 KB smaller); one with such
// files is cut where planFrameCuts (tool/frame_cutter.h) says.
constexpr uint64_t DEFAULT_FRAME_SIZE = 8 << 20;
constexpr uint64_t LARGEST_DEFAULT_FRAME_SIZE = 16 << 20;
constexpr uint64_t FRAMES_FOR_THE_WORKERS = 16;
uint64_t defaultFrameSize(uint64_t streamBytes);
// The most frames planFrameCuts may make of a stream: as many as the
// default frame size gives, or one round of a launcher's 8 workers.
uint64_t defaultFrameLimit(uint64_t streamBytes);
// The window the packer gives a frame, at most: the format's largest
// (PAYLOAD_INDEX_WINDOW_LOG_MAX), 4 MiB, so that 8 workers of a launcher hold
// their windows in 32 MiB. Against 2 MiB it saves 0.8 to 1.1 % of a Python
// or Node tree's size, as much as all the frames' restarts cost.
constexpr int FRAME_WINDOW_LOG = PAYLOAD_INDEX_WINDOW_LOG_MAX;

struct CompressionSettings {
  int level = 19;
  // The launcher's decoder memory grows with the window, which within a
  // frame is at most 2^FRAME_WINDOW_LOG.
  int windowLog = 23;
  // Decoded bytes of a frame before it is cut at the next record boundary
  // (zolvar pack without --frame-size: defaultFrameSize of its stream).
  uint64_t frameSize = DEFAULT_FRAME_SIZE;
  // Where frames start instead (planFrameCuts), when not empty.
  std::vector<uint64_t> frameCuts;
  // Compressing threads; 0: one for each processor the tool may run on. The
  // bytes do not depend on it.
  int threads = 0;
  // The memory the pack may take, of which the threads get as many as fit
  // (compressingThreadsFor); 0: what availableMemory() finds.
  uint64_t availableMemory = 0;
  // The least job within a frame, as a power of two of windows
  // (tool/frame_compressor.h).
  int jobWindowsLog = LARGE_JOB_WINDOWS_LOG;
};

// Jobs of one window for a stream cut into no more frames than one round of
// a launcher's 8 workers, whose frames alone would leave cores waiting for
// the longest (a 59 MB Python tree: 8 frames, 28 % shorter on 13 cores,
// 400 B larger); else of 4 windows, since with more frames the cores are
// busy already and the jobs' extra work (a quarter) would make the pack
// slower. Fixed by the stream, never by the machine.
int defaultJobWindowsLog(const CompressionSettings& settings, uint64_t streamBytes);

// Throws ToolError naming the option when a setting is outside what the
// launcher can decode or zstd accepts.
void checkCompressionSettings(const CompressionSettings& settings);

class PayloadWriter : private FrameSink {
 public:
  // Creates (or truncates) the blob file and writes the magic.
  PayloadWriter(const std::string& blobPath, const CompressionSettings& settings);
  ~PayloadWriter() override;
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  // Called as frames are done with the entry stream bytes compressed so
  // far, which lag behind those written while the workers are busy.
  void onProgress(std::function<void(uint64_t compressedInput)> progress) {
    progress_ = std::move(progress);
  }

  // Writes the manifest frame (format/entry_metadata.h); only before the
  // first write(). Without one the blob gets no index.
  void writeManifest(std::vector<unsigned char> frame);
  // Writes another metadata frame right after the manifest (before the
  // first write()), e.g. the interpreter fill of format/interpreter_fill.h.
  void writeMetadata(const std::vector<unsigned char>& frame);
  // Writes the code filter's frame (after the manifest, before the first
  // write()), marks the manifest as code filtered and converts the ranges of every
  // frame from then on. A plan without ranges changes nothing.
  void writeCodeFilter(CodeFilterPlan filter);
  // Appends entry stream bytes; the stream must end with its end marker.
  void write(const void* data, size_t size);
  // Ends the last frame, writes the index and the trailer, closes the file
  // and frees the compressor with its worker threads; returns the blob's
  // length.
  uint64_t finish();
  // The lower-case hexadecimal SHA-256 of the blob, after finish(): hashed
  // while the frames are written, not read again when they are done.
  const std::string& sha256Hex() const {
    return digestHex_;
  }
  int compressingThreads() const {
    return compressingThreads_;
  }

 private:
  void frameBytes(const unsigned char* data, size_t size) override;
  void endFrame() override;
  void deliver(const std::vector<unsigned char>& compressed, uint64_t decodedSize);
  void append(const void* data, size_t size);
  void hashWrittenHead();

  std::string path_;
  UniqueFd fd_;
  uint64_t blobLength_ = 0;
  Sha256 hash_;
  uint64_t hashed_ = 0;
  std::string digestHex_;
  int compressingThreads_ = 1;
  std::vector<unsigned char> manifest_;
  std::vector<unsigned char> frame_;
  std::vector<FrameExtent> extents_;
  std::vector<StreamCodeRange> codeRanges_;
  uint64_t frameStreamStart_ = 0;
  std::function<void(uint64_t)> progress_;
  FrameCutter cutter_;
  std::unique_ptr<FrameCompressor> compressor_;
};

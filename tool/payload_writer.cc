#include "tool/payload_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
// For ZSTD_getFrameProgression.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "format/payload_format.h"
#include "tool/tool_error.h"

namespace {

constexpr int WINDOW_LOG_MIN = 10;
constexpr int JOB_SIZE = 4 << 20;

void setParameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value, const char* what) {
  size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(result)) {
    throw ToolError(std::string("cannot set zstd ") + what + ": " + ZSTD_getErrorName(result));
  }
}

int onlineProcessors() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<int>(count);
}

}  // namespace

void checkCompressionSettings(const CompressionSettings& settings) {
  if (settings.level < ZSTD_minCLevel() || settings.level > ZSTD_maxCLevel()) {
    throw ToolError("--level " + std::to_string(settings.level) + ": outside " +
                    std::to_string(ZSTD_minCLevel()) + ".." + std::to_string(ZSTD_maxCLevel()));
  }
  if (settings.windowLog < WINDOW_LOG_MIN || settings.windowLog > PAYLOAD_WINDOW_LOG_MAX) {
    throw ToolError("--window-log " + std::to_string(settings.windowLog) + ": outside " +
                    std::to_string(WINDOW_LOG_MIN) + ".." + std::to_string(PAYLOAD_WINDOW_LOG_MAX) +
                    " (the launcher decodes at most " + std::to_string(PAYLOAD_WINDOW_LOG_MAX) +
                    ")");
  }
}

PayloadWriter::PayloadWriter(const std::string& blobPath, const CompressionSettings& settings)
    : path_(blobPath) {
  checkCompressionSettings(settings);
  fd_ = UniqueFd(open(blobPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd_.get() < 0) throw osError(blobPath, errno);
  context_ = ZSTD_createCCtx();
  if (context_ == nullptr) throw ToolError("cannot create a zstd compression context");
  setParameter(context_, ZSTD_c_compressionLevel, settings.level, "compression level");
  setParameter(context_, ZSTD_c_windowLog, settings.windowLog, "window log");
  setParameter(context_, ZSTD_c_checksumFlag, 1, "checksum flag");
  // Any worker count of at least one gives the same frame, so the output
  // does not depend on the machine; zero would switch to another encoder.
  setParameter(context_, ZSTD_c_nbWorkers, onlineProcessors(), "worker count");
  // The library's default job is four windows, 32 MiB at window log 23,
  // which leaves most workers idle on a payload of some ten jobs; fixed
  // 4 MiB jobs keep them busy and the frame the same whatever their count.
  setParameter(context_, ZSTD_c_jobSize, JOB_SIZE, "job size");
  output_.resize(ZSTD_CStreamOutSize());
  writeAll(fd_.get(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE, path_);
}

PayloadWriter::~PayloadWriter() {
  ZSTD_freeCCtx(context_);
}

void PayloadWriter::compress(const void* data, size_t size, int endDirective) {
  ZSTD_inBuffer input{data, size, 0};
  ZSTD_EndDirective directive = static_cast<ZSTD_EndDirective>(endDirective);
  for (;;) {
    ZSTD_outBuffer output{output_.data(), output_.size(), 0};
    size_t remaining = ZSTD_compressStream2(context_, &output, &input, directive);
    if (ZSTD_isError(remaining)) {
      throw ToolError(std::string("compression failed: ") + ZSTD_getErrorName(remaining));
    }
    writeAll(fd_.get(), output_.data(), output.pos, path_);
    frameLength_ += output.pos;
    if (progress_) progress_(ZSTD_getFrameProgression(context_).consumed);
    bool inputTaken = input.pos == input.size;
    if (directive == ZSTD_e_continue ? inputTaken : (inputTaken && remaining == 0)) return;
  }
}

void PayloadWriter::writeRawFrame(const void* data, size_t size) {
  writeAll(fd_.get(), data, size, path_);
  frameLength_ += size;
}

void PayloadWriter::write(const void* data, size_t size) {
  if (size > 0) compress(data, size, ZSTD_e_continue);
}

uint64_t PayloadWriter::finish() {
  compress(nullptr, 0, ZSTD_e_end);
  // Ends the worker threads and frees their buffers, which at level 19 are
  // large, before the caller goes on to fork a compiler.
  ZSTD_freeCCtx(context_);
  context_ = nullptr;
  unsigned char trailer[PAYLOAD_TRAILER_SIZE];
  writeLittleEndian64(trailer, PAYLOAD_MAGIC_SIZE + frameLength_);
  writeAll(fd_.get(), trailer, sizeof trailer, path_);
  if (close(fd_.release()) != 0) throw osError(path_, errno);
  return PAYLOAD_MAGIC_SIZE + frameLength_ + PAYLOAD_TRAILER_SIZE;
}

#include "tool/frame_compressor.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "tool/tool_error.h"

namespace {

size_t compressFrame(ZSTD_CCtx* context, int level, int windowLog,
                     const std::vector<unsigned char>& input, std::vector<unsigned char>& output) {
  ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  size_t setup = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(setup)) setup = ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  if (!ZSTD_isError(setup)) setup = ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(setup)) return setup;
  output.resize(ZSTD_compressBound(input.size()));
  // One call over the whole frame puts its content size in the header, so
  // the decoder needs no more window than the frame holds.
  size_t result = ZSTD_compress2(context, output.data(), output.size(), input.data(), input.size());
  if (!ZSTD_isError(result)) output.resize(result);
  return result;
}

}  // namespace

FrameCompressor::FrameCompressor(int level, int windowLog, int threads, Delivery deliver)
    : level_(level),
      windowLog_(windowLog),
      deliver_(std::move(deliver)),
      maxInFlight_(2 * static_cast<size_t>(threads < 1 ? 1 : threads)) {
  for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) threads_.emplace_back([this] { work(); });
}

FrameCompressor::~FrameCompressor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void FrameCompressor::work() {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobReady_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = waiting_.front();
      waiting_.pop_front();
    }
    size_t result = context
                        ? compressFrame(context.get(), level_, windowLog_, job->input, job->output)
                        : static_cast<size_t>(-ZSTD_error_memory_allocation);
    job->decodedSize = job->input.size();
    std::vector<unsigned char>().swap(job->input);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->result = result;
      job->done = true;
    }
    jobDone_.notify_all();
  }
}

void FrameCompressor::deliverReady(bool wait, size_t keepInFlight) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (inFlight_.empty()) return;
      if (wait && inFlight_.size() > keepInFlight) {
        jobDone_.wait(lock, [this] { return inFlight_.front()->done; });
      }
      if (!inFlight_.front()->done) return;
      job = inFlight_.front();
      inFlight_.pop_front();
    }
    if (ZSTD_isError(job->result)) {
      throw ToolError(std::string("compression failed: ") + ZSTD_getErrorName(job->result));
    }
    deliver_(job->output, job->decodedSize);
  }
}

void FrameCompressor::submit(std::vector<unsigned char> frame) {
  auto job = std::make_shared<Job>();
  job->input = std::move(frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.push_back(job);
    waiting_.push_back(job);
  }
  jobReady_.notify_one();
  deliverReady(true, maxInFlight_ - 1);
}

void FrameCompressor::finish() {
  deliverReady(true, 0);
}

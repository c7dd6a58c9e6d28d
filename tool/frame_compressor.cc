#include "tool/frame_compressor.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tool/tool_error.h"

namespace {

constexpr size_t PROGRESS_STEP = 1 << 20;

// Compressed in steps, so that progress shows within a frame; the size is
// pledged first, which puts it in the header, so the decoder needs no more
// window than the frame holds.
size_t compressFrame(ZSTD_CCtx* context, int level, int windowLog,
                     const std::vector<unsigned char>& input, std::vector<unsigned char>& output,
                     std::atomic<uint64_t>& consumed) {
  ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  size_t setup = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(setup)) setup = ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  if (!ZSTD_isError(setup)) setup = ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(setup)) setup = ZSTD_CCtx_setPledgedSrcSize(context, input.size());
  if (ZSTD_isError(setup)) return setup;
  output.resize(ZSTD_compressBound(input.size()));
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  ZSTD_inBuffer in{input.data(), 0, 0};
  for (;;) {
    in.size = std::min(input.size(), in.pos + PROGRESS_STEP);
    bool last = in.size == input.size();
    size_t left = ZSTD_compressStream2(context, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return left;
    consumed = in.pos;
    if (last && left == 0) break;
  }
  output.resize(out.pos);
  return out.pos;
}

}  // namespace

FrameCompressor::FrameCompressor(int level, int windowLog, int threads, Delivery deliver,
                                 Progress progress)
    : level_(level),
      windowLog_(windowLog),
      deliver_(std::move(deliver)),
      progress_(std::move(progress)),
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
    size_t result = context ? compressFrame(context.get(), level_, windowLog_, job->input,
                                            job->output, job->consumed)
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
      while (wait && inFlight_.size() > keepInFlight && !inFlight_.front()->done) {
        if (jobDone_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout) {
          lock.unlock();
          reportProgress();
          lock.lock();
        }
      }
      if (!inFlight_.front()->done) return;
      job = inFlight_.front();
      inFlight_.pop_front();
    }
    if (ZSTD_isError(job->result)) {
      throw ToolError(std::string("compression failed: ") + ZSTD_getErrorName(job->result));
    }
    deliver_(job->output, job->decodedSize);
    delivered_ += job->decodedSize;
    reportProgress();
  }
}

void FrameCompressor::reportProgress() {
  if (!progress_) return;
  uint64_t total = delivered_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Job>& job : inFlight_) total += job->consumed;
  }
  progress_(total);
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

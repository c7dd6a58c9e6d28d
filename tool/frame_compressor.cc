#include "tool/frame_compressor.h"

#define ZSTD_STATIC_LINKING_ONLY  // the context size estimate
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <system_error>

#include "tool/tool_error.h"

namespace {

constexpr size_t PROGRESS_STEP = 1 << 20;
// Frames read ahead of the threads: enough that a thread that ends one finds
// the next, few enough that a long stream is not held in memory.
constexpr size_t READ_AHEAD = 2;
// zstd's least job is 512 KiB.
constexpr uint64_t JOB_SIZE_MIN = 1 << 20;
// Each job sees the whole window before it.
constexpr int FULL_OVERLAP = 9;

using Context = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;

size_t setParameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, uint64_t value, size_t setup) {
  if (ZSTD_isError(setup)) return setup;
  return ZSTD_CCtx_setParameter(context, parameter, static_cast<int>(value));
}

// Compressed in steps, so that progress shows within a frame; the size is
// pledged first, which puts it in the header, so the decoder needs no more
// window than the frame holds. With cores > 1 the frame's jobs go to as many
// threads of zstd's own; the job size alone fixes the bytes.
size_t compressFrame(ZSTD_CCtx* context, int level, int windowLog, int jobWindowsLog, int cores,
                     const std::vector<unsigned char>& input, std::vector<unsigned char>& output,
                     std::atomic<uint64_t>& consumed, const std::atomic<bool>& stopping) {
  ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  size_t setup = setParameter(context, ZSTD_c_compressionLevel, level, 0);
  setup = setParameter(context, ZSTD_c_windowLog, windowLog, setup);
  setup = setParameter(context, ZSTD_c_checksumFlag, 1, setup);
  if (frameJobs(input.size(), windowLog, jobWindowsLog) > 1) {
    setup = setParameter(context, ZSTD_c_nbWorkers, cores, setup);
    setup = setParameter(context, ZSTD_c_jobSize,
                         frameJobSize(input.size(), windowLog, jobWindowsLog), setup);
    setup = setParameter(context, ZSTD_c_overlapLog, FULL_OVERLAP, setup);
  }
  if (!ZSTD_isError(setup)) setup = ZSTD_CCtx_setPledgedSrcSize(context, input.size());
  if (ZSTD_isError(setup)) return setup;
  // Left uninitialised, the bound's pages that the frame does not fill are
  // never touched; the frame is copied out at its own size.
  size_t bound = ZSTD_compressBound(input.size());
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[bound]);
  if (!buffer) return static_cast<size_t>(-ZSTD_error_memory_allocation);
  ZSTD_outBuffer out{buffer.get(), bound, 0};
  ZSTD_inBuffer in{input.data(), 0, 0};
  for (;;) {
    in.size = std::min(input.size(), in.pos + PROGRESS_STEP);
    bool last = in.size == input.size();
    size_t left = ZSTD_compressStream2(context, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return left;
    consumed = in.pos;
    if (last && left == 0) break;
    // A failed pack does not wait for frames that nobody will write.
    if (stopping.load(std::memory_order_relaxed)) {
      return static_cast<size_t>(-ZSTD_error_stage_wrong);
    }
  }
  output.assign(buffer.get(), buffer.get() + out.pos);
  return out.pos;
}

}  // namespace

uint64_t frameJobs(uint64_t frameBytes, int windowLog, int jobWindowsLog) {
  uint64_t least = std::max(uint64_t{1} << (windowLog + jobWindowsLog), JOB_SIZE_MIN);
  return std::max<uint64_t>(frameBytes / least, 1);
}

uint64_t frameJobSize(uint64_t frameBytes, int windowLog, int jobWindowsLog) {
  uint64_t jobs = frameJobs(frameBytes, windowLog, jobWindowsLog);
  return (frameBytes + jobs - 1) / jobs;
}

uint64_t compressingThreadBytes(int level, int windowLog, uint64_t frameBytes, int jobWindowsLog) {
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, frameBytes, 0);
  parameters.windowLog = static_cast<unsigned>(windowLog);
  parameters = ZSTD_adjustCParams(parameters, frameBytes, 0);
  uint64_t context = ZSTD_estimateCCtxSize_usingCParams(parameters);
  if (frameJobs(frameBytes, windowLog, jobWindowsLog) == 1) {
    return context + frameBytes + ZSTD_compressBound(frameBytes);
  }
  uint64_t job = frameJobSize(frameBytes, windowLog, jobWindowsLog);
  if (jobWindowsLog >= LARGE_JOB_WINDOWS_LOG) return context + job + ZSTD_compressBound(job);
  // Frames of small jobs are many at once, one core each at worst: each
  // holds its input, zstd's copy of it, its output and a job's output.
  return context + 2 * frameBytes + ZSTD_compressBound(frameBytes) + ZSTD_compressBound(job);
}

uint64_t compressorSharedBytes(uint64_t frameBytes) {
  return (READ_AHEAD + 1) * frameBytes + frameBytes + ZSTD_compressBound(frameBytes);
}

int compressingThreadsFor(int processors, uint64_t availableBytes, uint64_t threadBytes,
                          uint64_t sharedBytes) {
  if (processors < 1) return 1;
  if (threadBytes == 0 || availableBytes <= sharedBytes) return 1;
  uint64_t fit = (availableBytes - sharedBytes) / threadBytes;
  return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(processors)));
}

FrameCompressor::FrameCompressor(int level, int windowLog, int threads, Delivery deliver,
                                 Progress progress, int jobWindowsLog)
    : level_(level),
      windowLog_(windowLog),
      jobWindowsLog_(jobWindowsLog),
      threads_(threads < 1 ? 1 : threads),
      freeCores_(threads_),
      deliver_(std::move(deliver)),
      progress_(std::move(progress)),
      maxInFlight_(2 * static_cast<size_t>(threads_)) {
  // Where memory holds fewer threads than were asked for, those that start
  // compress it all.
  try {
    for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    if (workers_.empty()) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(mutex_);
    threads_ = freeCores_ = static_cast<int>(workers_.size());
    maxInFlight_ = 2 * workers_.size();
  }
}

FrameCompressor::~FrameCompressor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& thread : workers_) thread.join();
}

// Frames are taken in order, each once as many cores are free as it has
// threads, so that a frame of many jobs is not passed over for ever.
void FrameCompressor::work() {
  Context single(nullptr, ZSTD_freeCCtx);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobReady_.wait(lock, [this] {
        return stopping_ || (inputEnded_ && waiting_.empty()) ||
               (!waiting_.empty() && waiting_.front()->cores <= freeCores_);
      });
      // With no frame left for it, a thread ends and frees its context
      // while the others still compress theirs.
      if (stopping_ || waiting_.empty()) return;
      job = waiting_.front();
      waiting_.pop_front();
      freeCores_ -= job->cores;
    }
    jobTaken_.notify_all();
    // A frame of jobs gets a context of its own, whose job contexts go
    // with it, so that memory follows the cores in use; the thread's own
    // goes first, being one of those cores' share.
    bool jobs = frameJobs(job->input.size(), windowLog_, jobWindowsLog_) > 1;
    Context split(nullptr, ZSTD_freeCCtx);
    if (jobs) single.reset();
    Context& context = jobs ? split : single;
    if (!context) context.reset(ZSTD_createCCtx());
    size_t result = static_cast<size_t>(-ZSTD_error_memory_allocation);
    try {
      if (context) {
        result = compressFrame(context.get(), level_, windowLog_, jobWindowsLog_, job->cores,
                               job->input, job->output, job->consumed, stopping_);
      }
    } catch (const std::bad_alloc&) {
      // Reported as zstd's own lack of memory, on the submitting thread.
    }
    split.reset();
    job->decodedSize = job->input.size();
    std::vector<unsigned char>().swap(job->input);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->result = result;
      job->done = true;
      freeCores_ += job->cores;
    }
    jobDone_.notify_all();
    jobReady_.notify_all();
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
    if (ZSTD_getErrorCode(job->result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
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
  uint64_t jobs = frameJobs(frame.size(), windowLog_, jobWindowsLog_);
  job->cores = jobs > 1 ? static_cast<int>(std::min<uint64_t>(jobs, threads_)) : 1;
  job->input = std::move(frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.push_back(job);
    waiting_.push_back(job);
  }
  jobReady_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!jobTaken_.wait_for(lock, std::chrono::milliseconds(100),
                             [this] { return waiting_.size() <= READ_AHEAD; })) {
    lock.unlock();
    reportProgress();
    lock.lock();
  }
  lock.unlock();
  deliverReady(true, maxInFlight_ - 1);
}

void FrameCompressor::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inputEnded_ = true;
  }
  jobReady_.notify_all();
  deliverReady(true, 0);
}

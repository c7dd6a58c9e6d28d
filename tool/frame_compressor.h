// Compressing independent frames on several threads and handing them back
// in the order they were given. Each frame is one zstd frame with its
// content size in the header and a checksum; the bytes depend only on the
// input and the settings, never on the thread count. A frame of more than
// one job (frameJobs) is compressed by as many threads as it has jobs, each
// job seeing the window before it, so that a few large frames still keep
// every core busy; a frame of one job is compressed by one thread, job-free.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A job reads the window before it again, which at level 19 costs half to
// all the work of compressing as many bytes, and loses nothing in size
// (a few hundred bytes, or less, for one job a frame). Jobs of 4 windows or
// more cost little beside compressing them; jobs of one window cost up to
// a quarter more work in all, and are for a stream of few frames
// (defaultJobWindowsLog), whose cores would otherwise wait for its longest.
constexpr int LARGE_JOB_WINDOWS_LOG = 2;
constexpr int SMALL_JOB_WINDOWS_LOG = 0;

// The jobs a frame of frameBytes is compressed in (1: in one piece), each of
// at least 2^jobWindowsLog windows; and their size, which alone fixes the
// bytes.
uint64_t frameJobs(uint64_t frameBytes, int windowLog, int jobWindowsLog = LARGE_JOB_WINDOWS_LOG);
uint64_t frameJobSize(uint64_t frameBytes, int windowLog,
                      int jobWindowsLog = LARGE_JOB_WINDOWS_LOG);

// The memory a compressing thread holds for frames of at most frameBytes:
// its zstd context (as libzstd estimates it for the level and window) and
// the input and output of the frame, or of the job of one, in its hands;
// with small jobs, those of a whole frame besides.
uint64_t compressingThreadBytes(int level, int windowLog, uint64_t frameBytes,
                                int jobWindowsLog = LARGE_JOB_WINDOWS_LOG);
// What the threads share beside that: the frames read ahead and the one
// being cut, and a frame of jobs's own input and output.
uint64_t compressorSharedBytes(uint64_t frameBytes);
// As many of processors as fit in availableBytes with those costs, at
// least 1: the bytes do not depend on it, and a thread too many can get the
// pack killed where memory is short.
int compressingThreadsFor(int processors, uint64_t availableBytes, uint64_t threadBytes,
                          uint64_t sharedBytes);

class FrameCompressor {
 public:
  // Called on the submitting thread, in submission order.
  using Delivery =
      std::function<void(const std::vector<unsigned char>& compressed, uint64_t decodedSize)>;

  // Called on the submitting thread now and then while it waits, with the
  // input bytes compressed so far, frames still in work included.
  using Progress = std::function<void(uint64_t compressedInput)>;

  FrameCompressor(int level, int windowLog, int threads, Delivery deliver, Progress progress,
                  int jobWindowsLog = LARGE_JOB_WINDOWS_LOG);
  ~FrameCompressor();
  FrameCompressor(const FrameCompressor&) = delete;
  FrameCompressor& operator=(const FrameCompressor&) = delete;

  // Queues a frame; waits while too many are in flight or not yet taken by a
  // thread, delivering those done.
  void submit(std::vector<unsigned char> frame);
  // Delivers every frame still in flight; the threads end as they find no
  // frame left. Throws ToolError when one failed.
  void finish();

 private:
  struct Job {
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    uint64_t decodedSize = 0;
    std::atomic<uint64_t> consumed{0};
    size_t result = 0;
    int cores = 1;  // the threads compressing it
    bool done = false;
  };

  void work();
  void deliverReady(bool wait, size_t keepInFlight);
  void reportProgress();

  int level_;
  int windowLog_;
  int jobWindowsLog_;
  int threads_;
  int freeCores_;            // guarded by mutex_
  bool inputEnded_ = false;  // guarded by mutex_: finish() was called
  Delivery deliver_;
  Progress progress_;
  uint64_t delivered_ = 0;
  size_t maxInFlight_;
  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable jobDone_;
  std::condition_variable jobTaken_;
  std::deque<std::shared_ptr<Job>> inFlight_;  // in submission order
  std::deque<std::shared_ptr<Job>> waiting_;   // not yet taken by a thread
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

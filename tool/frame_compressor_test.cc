#include "tool/frame_compressor.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>
#include <vector>

#include "tool/tool_error.h"

namespace {

constexpr uint64_t MIB = 1 << 20;

// Text that compresses, but not to nothing, so that jobs have work.
std::vector<unsigned char> textOf(size_t size, unsigned seed) {
  std::vector<unsigned char> text;
  unsigned state = seed;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    std::string line = "entry " + std::to_string(state % 5000) + " value " +
                       std::to_string((state >> 8) % 97) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  text.resize(size);
  return text;
}

std::vector<std::vector<unsigned char>> compressAll(
    const std::vector<std::vector<unsigned char>>& frames, int windowLog, int threads,
    int jobWindowsLog = LARGE_JOB_WINDOWS_LOG) {
  std::vector<std::vector<unsigned char>> delivered;
  FrameCompressor compressor(
      3, windowLog, threads,
      [&](const std::vector<unsigned char>& compressed, uint64_t decodedSize) {
        EXPECT_EQ(decodedSize, frames[delivered.size()].size());
        delivered.push_back(compressed);
      },
      nullptr, jobWindowsLog);
  for (const std::vector<unsigned char>& frame : frames) compressor.submit(frame);
  compressor.finish();
  return delivered;
}

void expectDecodesTo(const std::vector<std::vector<unsigned char>>& compressed,
                     const std::vector<std::vector<unsigned char>>& frames) {
  ASSERT_EQ(compressed.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(ZSTD_getFrameContentSize(compressed[i].data(), compressed[i].size()),
              frames[i].size());
    std::vector<unsigned char> decoded(frames[i].size() + 1);
    size_t got =
        ZSTD_decompress(decoded.data(), decoded.size(), compressed[i].data(), compressed[i].size());
    ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    decoded.resize(got);
    EXPECT_EQ(decoded, frames[i]) << i;
  }
}

TEST(FrameCompressor, JobsAreFourWindowsOrOneOrMoreAndAFrameOfLessIsOnePiece) {
  struct Case {
    uint64_t frameBytes;
    int windowLog;
    int jobWindowsLog;
    uint64_t jobs;
  };
  const int large = LARGE_JOB_WINDOWS_LOG;
  const int small = SMALL_JOB_WINDOWS_LOG;
  for (Case c : {Case{0, 22, large, 1}, Case{16 * MIB, 22, large, 1}, Case{20 * MIB, 22, large, 1},
                 Case{32 * MIB, 22, large, 2}, Case{56 * MIB, 22, large, 3},
                 Case{MIB + MIB / 2, 10, large, 1}, Case{3 * MIB + MIB / 2, 10, large, 3},
                 Case{8 * MIB, 17, large, 8}, Case{0, 22, small, 1},
                 Case{8 * MIB - 1, 22, small, 1}, Case{8 * MIB, 22, small, 2},
                 Case{9437214, 22, small, 2}, Case{3 * MIB + MIB / 2, 10, small, 3}}) {
    EXPECT_EQ(frameJobs(c.frameBytes, c.windowLog, c.jobWindowsLog), c.jobs)
        << c.frameBytes << " " << c.windowLog << " " << c.jobWindowsLog;
    EXPECT_GE(frameJobSize(c.frameBytes, c.windowLog, c.jobWindowsLog) * c.jobs, c.frameBytes);
  }
}

TEST(FrameCompressor, ThreadsAreAsManyAsFitInMemoryAndAtLeastOne) {
  struct Case {
    int processors;
    uint64_t available;
    uint64_t perThread;
    uint64_t shared;
    int threads;
  };
  for (Case c : {Case{13, UINT64_MAX, 80 * MIB, 40 * MIB, 13},   // no bound known
                 Case{13, 1040 * MIB, 80 * MIB, 40 * MIB, 12},   // memory for 12
                 Case{13, 280 * MIB, 80 * MIB, 40 * MIB, 3},     // for 3, not 4
                 Case{13, 279 * MIB, 80 * MIB, 40 * MIB, 2},     // a MiB short of 3
                 Case{4, 100 * MIB, 80 * MIB, 40 * MIB, 1},      // less than one
                 Case{4, 30 * MIB, 80 * MIB, 40 * MIB, 1},       // not even the shared
                 Case{4, 0, 80 * MIB, 40 * MIB, 1},              // none
                 Case{0, 1040 * MIB, 80 * MIB, 40 * MIB, 1}}) {  // no processor counted
    EXPECT_EQ(compressingThreadsFor(c.processors, c.available, c.perThread, c.shared), c.threads)
        << c.processors << " " << c.available / MIB;
  }
}

// A level 19 thread holds far more than a level 3 one, and one of a frame
// of jobs no more than its job's share of the frame.
TEST(FrameCompressor, AThreadsMemoryFollowsTheLevelAndThePieceItCompresses) {
  uint64_t level19 = compressingThreadBytes(19, 22, 8 * MIB);
  EXPECT_GT(level19, 50 * MIB);
  EXPECT_LT(level19, 120 * MIB);
  EXPECT_LT(compressingThreadBytes(3, 22, 8 * MIB), 20 * MIB);
  EXPECT_LT(compressingThreadBytes(19, 22, 256 * MIB), level19 + 30 * MIB);
  EXPECT_GT(compressorSharedBytes(8 * MIB), 3 * 8 * MIB);
  // With jobs of one window a thread may drive a frame alone, holding its
  // input, zstd's copy and the outputs as well as its context.
  uint64_t onePiece = compressingThreadBytes(19, 22, 10 * MIB, LARGE_JOB_WINDOWS_LOG);
  EXPECT_GE(compressingThreadBytes(19, 22, 10 * MIB, SMALL_JOB_WINDOWS_LOG),
            onePiece + 10 * MIB + 5 * MIB);
}

// Frames of several jobs and of one, in the order given, the same bytes on
// one thread as on many, each decoding to its input; with jobs of 4 windows
// or of one.
TEST(FrameCompressor, BytesDoNotDependOnTheThreadCount) {
  const int windowLog = 10;
  std::vector<std::vector<unsigned char>> frames = {textOf(3 * MIB + 12345, 1), textOf(MIB / 2, 2),
                                                    textOf(2 * MIB, 3)};
  ASSERT_EQ(frameJobs(frames[0].size(), windowLog), 3u);
  std::vector<std::vector<unsigned char>> alone = compressAll(frames, windowLog, 1);
  ASSERT_EQ(alone.size(), frames.size());
  for (int threads : {2, 5}) EXPECT_EQ(compressAll(frames, windowLog, threads), alone) << threads;
  // Jobs of one window of 1 MiB, which at 4 windows would be one piece.
  ASSERT_EQ(frameJobs(frames[0].size(), 20, SMALL_JOB_WINDOWS_LOG), 3u);
  ASSERT_EQ(frameJobs(frames[0].size(), 20, LARGE_JOB_WINDOWS_LOG), 1u);
  std::vector<std::vector<unsigned char>> small = compressAll(frames, 20, 1, SMALL_JOB_WINDOWS_LOG);
  for (int threads : {2, 5}) {
    EXPECT_EQ(compressAll(frames, 20, threads, SMALL_JOB_WINDOWS_LOG), small) << threads;
  }
  EXPECT_NE(small[0], compressAll(frames, 20, 1)[0]);
  for (const std::vector<std::vector<unsigned char>>* set : {&alone, &small}) {
    expectDecodesTo(*set, frames);
  }
}

// A job that fails is reported as one error of the compression, and the
// frames after it are not waited for.
TEST(FrameCompressor, AFailedFrameIsOneErrorNamingZstdsReason) {
  const int badWindowLog = 40;
  int delivered = 0;
  int errors = 0;
  std::string message;
  {
    FrameCompressor compressor(
        3, badWindowLog, 3, [&](const std::vector<unsigned char>&, uint64_t) { ++delivered; },
        nullptr);
    try {
      for (unsigned seed = 0; seed < 8; ++seed) compressor.submit(textOf(MIB, seed));
      compressor.finish();
    } catch (const ToolError& error) {
      ++errors;
      message = error.what();
    }
  }
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(message, std::string("compression failed: ") +
                         ZSTD_getErrorName(static_cast<size_t>(-ZSTD_error_parameter_outOfBound)));
}

}  // namespace

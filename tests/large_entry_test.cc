// An entry of 5 GiB: unpacked whole, while the launcher's memory stays that
// of a small run, since content only ever passes through fixed buffers.
//
// Writes 5 GiB below $TMPDIR, so it runs only with ZOLVAR_LARGE_TESTS=1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "format/payload_format.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

constexpr uint64_t ENTRY_SIZE = uint64_t{5} << 30;
constexpr long PEAK_LIMIT_KIB = 32 * 1024;

// Compresses a stream that is fed piece by piece into one frame; the
// compressed bytes stay small however long the stream is.
class StreamingFrame {
 public:
  StreamingFrame() : context_(ZSTD_createCCtx()) {
    ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 3);
  }
  ~StreamingFrame() {
    ZSTD_freeCCtx(context_);
  }
  StreamingFrame(const StreamingFrame&) = delete;
  StreamingFrame& operator=(const StreamingFrame&) = delete;

  void feed(std::string_view bytes) {
    run(bytes, ZSTD_e_continue);
  }
  std::string finish() {
    run({}, ZSTD_e_end);
    return std::move(frame_);
  }

 private:
  void run(std::string_view bytes, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    char out[1 << 17];
    for (;;) {
      ZSTD_outBuffer output{out, sizeof out, 0};
      size_t left = ZSTD_compressStream2(context_, &output, &input, mode);
      ASSERT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
      frame_.append(out, output.pos);
      if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) return;
    }
  }

  ZSTD_CCtx* context_;
  std::string frame_;
};

// VmHWM of /proc/PID/status in KiB; -1 when it cannot be read.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LargeEntry, FiveGibibytesOfZerosWithSmallMemory) {
  const char* enabled = getenv("ZOLVAR_LARGE_TESTS");
  if (enabled == nullptr || strcmp(enabled, "1") != 0) {
    GTEST_SKIP() << "set ZOLVAR_LARGE_TESTS=1 to write a 5 GiB entry";
  }
  ScratchDir scratch;
  // Reports the size and whether the content is all zeros, then stays a
  // second, while the test reads the launcher's peak memory.
  const std::string program =
      "#!/bin/sh\n"
      "entry=\"$(dirname \"$0\")/zeros\"\n"
      "stat -c %s \"$entry\"\n"
      "cmp -s -n " +
      std::to_string(ENTRY_SIZE) +
      " \"$entry\" /dev/zero && echo zeros\n"
      "sleep 1\n";

  StreamingFrame frame;
  EntryStreamBuilder head;
  head.addFile("run", program, ENTRY_FLAG_EXECUTABLE);
  unsigned char size[8];
  storeLittleEndian64(size, ENTRY_SIZE);
  head.addRaw(std::string_view("zeros\0\0", 7));
  head.addRaw(std::string_view(reinterpret_cast<const char*>(size), sizeof size));
  frame.feed(head.bytes());
  const std::string zeros(1 << 20, '\0');
  for (uint64_t fed = 0; fed < ENTRY_SIZE; fed += zeros.size()) frame.feed(zeros);
  frame.feed(std::string_view("\0", 1));
  const std::string blob = blobFromFrame(frame.finish());

  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(blob, launcher, scratch / "tree-{PID}"));

  RunningProcess p =
      RunningProcess::start({.argv = {launcher}, .timeout = std::chrono::seconds(110)});
  const bool checked = p.waitForOutput("zeros\n", std::chrono::seconds(110));
  const long peak = peakResidentKiB(p.pid());
  ProcessResult r = p.wait();
  ASSERT_TRUE(checked) << r.describe();
  EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  EXPECT_EQ(r.out, std::to_string(ENTRY_SIZE) + "\nzeros\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, PEAK_LIMIT_KIB) << "peak resident memory " << peak << " KiB";
  std::printf("large entry: %llu bytes unpacked, launcher peak resident memory %ld KiB\n",
              static_cast<unsigned long long>(ENTRY_SIZE), peak);
  RecordProperty("peak_resident_kib", std::to_string(peak));
  EXPECT_EQ(listTree(scratch.path()), (std::vector<std::string>{"launcher", "launcher.blob"}));
}

}  // namespace
}  // namespace zolvar::test

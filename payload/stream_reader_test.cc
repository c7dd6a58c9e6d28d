// For ZSTD_frameHeaderSize, to find the first block of a frame.
#define ZSTD_STATIC_LINKING_ONLY

#include "payload/stream_reader.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/launcher_state.h"
#include "format/payload_format.h"

// The test program is linked with --wrap=ZSTD_decompressStream, so that a
// test can stand in a decoder that takes all of its input at once.
extern "C" size_t __real_ZSTD_decompressStream(ZSTD_DCtx* decoder, ZSTD_outBuffer* output,
                                               ZSTD_inBuffer* input);

namespace {

using Bytes = std::vector<unsigned char>;

// While set, every decode call takes what input is left into a store of its
// own and decodes from there: the decoder then holds decoded bytes after the
// reader's input has run out, as a streaming decoder may.
struct GreedyDecoder {
  bool active = false;
  Bytes taken;
  size_t decodedUpTo = 0;
} greedyDecoder;

}  // namespace

extern "C" size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx* decoder, ZSTD_outBuffer* output,
                                               ZSTD_inBuffer* input) {
  if (!greedyDecoder.active) return __real_ZSTD_decompressStream(decoder, output, input);
  const unsigned char* left = static_cast<const unsigned char*>(input->src) + input->pos;
  greedyDecoder.taken.insert(greedyDecoder.taken.end(), left, left + (input->size - input->pos));
  input->pos = input->size;
  ZSTD_inBuffer store{greedyDecoder.taken.data(), greedyDecoder.taken.size(),
                      greedyDecoder.decodedUpTo};
  size_t result = __real_ZSTD_decompressStream(decoder, output, &store);
  greedyDecoder.decodedUpTo = store.pos;
  return result;
}

namespace {

constexpr const char* DECODE_FAILURE = "Error, couldn't decode attached data.\n";

// Half random, half repeated text, so the frames have real compressed blocks
// and every position of the stream is easy to tell apart.
Bytes sampleContent(size_t size) {
  static const char TEXT[] = "the same words again and again ";
  Bytes bytes(size);
  uint32_t state = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = (i / 512) % 2 ? static_cast<unsigned char>(TEXT[i % (sizeof TEXT - 1)])
                             : static_cast<unsigned char>(state);
  }
  return bytes;
}

struct FrameOptions {
  int level = 3;
  bool checksum = false;
};

Bytes compressFrame(const Bytes& content, FrameOptions options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  Bytes frame(ZSTD_compressBound(content.size()));
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

Bytes skippableFrame(size_t contentSize) {
  Bytes frame(8 + contentSize, 0xA5);
  storeLittleEndian32(frame.data(), 0x184D2A50);
  storeLittleEndian32(frame.data() + 4, static_cast<uint32_t>(contentSize));
  return frame;
}

// One raw block of one byte, in a frame whose header declares a window of
// 2^windowLog bytes and no content size.
Bytes handMadeFrame(int windowLog, unsigned char byte) {
  return Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<unsigned char>((windowLog - 10) << 3),
               0x09, 0x00, 0x00, byte};
}

// "QOV", the frames, and (unless left out) the trailer holding its own offset.
Bytes blobOf(const std::vector<Bytes>& frames, bool withTrailer = true) {
  Bytes blob(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
  for (const Bytes& frame : frames) blob.insert(blob.end(), frame.begin(), frame.end());
  if (withTrailer) {
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    storeLittleEndian64(trailer, blob.size());
    blob.insert(blob.end(), trailer, trailer + PAYLOAD_TRAILER_SIZE);
  }
  return blob;
}

testing::AssertionResult sameBytes(const Bytes& actual, const Bytes& expected) {
  size_t common = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) {
      return testing::AssertionFailure() << "first difference at offset " << i << ": got "
                                         << int(actual[i]) << ", expected " << int(expected[i]);
    }
  }
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << "got " << actual.size() << " bytes, expected " << expected.size();
  }
  return testing::AssertionSuccess();
}

// A read of the sequence: one readStreamByte (count 0) or readStreamBytes(count).
struct Read {
  size_t count;
};
constexpr Read BYTE{0};

Bytes readInSequence(const std::vector<Read>& reads) {
  Bytes got;
  for (Read read : reads) {
    if (read.count == 0) {
      unsigned char byte = 0;
      readStreamByte(&byte);
      got.push_back(byte);
    } else {
      size_t at = got.size();
      got.resize(at + read.count);
      readStreamBytes(got.data() + at, read.count);
    }
  }
  return got;
}

struct ChildOutcome {
  int waitStatus = 0;
  std::string out;
  std::string err;
};

std::string contentsOf(FILE* file) {
  std::string text;
  rewind(file);
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, count);
  fclose(file);
  return text;
}

// Runs body in a forked child whose stdout and stderr go to files, so that a
// fatal exit can be checked byte for byte. A body that returns exits with 0.
ChildOutcome runInChild(const std::function<void()>& body) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    body();
    fflush(nullptr);
    _exit(0);
  }
  ChildOutcome outcome;
  waitpid(pid, &outcome.waitStatus, 0);
  outcome.out = contentsOf(out);
  outcome.err = contentsOf(err);
  return outcome;
}

testing::AssertionResult endedWithDecodeFailure(const ChildOutcome& outcome) {
  int status = outcome.waitStatus;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && outcome.out == DECODE_FAILURE &&
      outcome.err.empty()) {
    return testing::AssertionSuccess();
  }
  auto failure = testing::AssertionFailure();
  if (WIFEXITED(status)) {
    failure << "exit status " << WEXITSTATUS(status);
  } else {
    failure << "killed by signal " << WTERMSIG(status);
  }
  return failure << ", stdout \"" << outcome.out << "\", stderr \"" << outcome.err << "\"";
}

class StreamReaderTest : public testing::Test {
 protected:
  void TearDown() override {
    if (opened_) closePayloadReader();
    opened_ = false;
  }

  void open(const Bytes& blob) {
    blob_ = blob;
    openPayloadReaderOver(blob_.data(), blob_.size());
    opened_ = true;
  }

  const ZSTD_outBuffer& window() const {
    return payloadReaderWindow();
  }

 private:
  Bytes blob_;
  bool opened_ = false;
};

constexpr size_t W = READER_WINDOW_SIZE;

TEST_F(StreamReaderTest, ReadsOfEveryShapeReturnTheStreamInOrder) {
  const Bytes content = sampleContent(5 * W + 1234);
  struct Case {
    const char* label;
    std::vector<Read> reads;
  };
  std::vector<Read> smallSteps;
  for (size_t taken = 0; taken + 8 <= 2 * W + 100;) {
    size_t run = 1 + taken % 7;
    smallSteps.push_back(Read{run});
    smallSteps.push_back(BYTE);
    taken += run + 1;
  }
  const std::vector<Case> cases = {
      {"a run ending at the window end, then a byte", {{W}, BYTE, {10}}},
      {"a run ending at the window end, then a run", {{W}, {5}, BYTE}},
      {"a run crossing one window boundary", {BYTE, BYTE, BYTE, {W - 2}, BYTE}},
      {"the window's last byte and the next one by byte reads", {{W - 1}, BYTE, BYTE, {3}}},
      {"a run longer than two windows", {{7}, {2 * W + 5000}, {W}, BYTE}},
      {"the whole stream in one run", {{content.size()}}},
      {"short runs and bytes alternating across two boundaries", smallSteps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    open(blobOf({compressFrame(content)}));
    Bytes got = readInSequence(c.reads);
    EXPECT_TRUE(sameBytes(got, Bytes(content.begin(), content.begin() + got.size())));
    TearDown();
  }
}

TEST_F(StreamReaderTest, ARunEndingAtTheWindowEndLeavesTheWindowExhausted) {
  const Bytes content = sampleContent(3 * W);
  open(blobOf({compressFrame(content)}));
  Bytes first(W);
  readStreamBytes(first.data(), W);
  EXPECT_EQ(window().size, W);
  EXPECT_EQ(window().pos, window().size);
  unsigned char next = 0;
  readStreamByte(&next);
  EXPECT_EQ(next, content[W]);
}

// Each empty frame and the skippable frame cost a decode call that consumes
// input and writes nothing; the read must go on to the next frame's bytes.
TEST_F(StreamReaderTest, DecodeCallsThatWriteNothingAreFollowedByAnother) {
  const Bytes ab = sampleContent(2000);
  const Bytes a(ab.begin(), ab.begin() + 1000);
  const Bytes b(ab.begin() + 1000, ab.end());
  const Bytes empty = compressFrame({});
  const Bytes blob = blobOf({compressFrame(a), empty, skippableFrame(16), empty, compressFrame(b)});
  const Bytes& expected = ab;

  open(blob);
  EXPECT_TRUE(sameBytes(readInSequence({{expected.size()}}), expected));
  TearDown();

  open(blob);
  std::vector<Read> byteReads(expected.size(), BYTE);
  EXPECT_TRUE(sameBytes(readInSequence(byteReads), expected));
}

// Nothing follows the frame, so the input ends with the stream. A decoder may
// take the last input byte while bytes of the window it fills still wait inside
// it; then only a further decode call within the same run brings them out.
TEST_F(StreamReaderTest, AStreamOfWholeWindowsWithoutTrailerIsReadToItsEnd) {
  for (size_t windows : {1, 2, 3}) {
    SCOPED_TRACE(windows);
    const Bytes content = sampleContent(windows * W);
    open(blobOf({compressFrame(content)}, false));
    EXPECT_TRUE(sameBytes(readInSequence({{content.size()}}), content));
    TearDown();
  }
}

// The decode call that filled the window took the last input; the read that
// empties the window ends there. The next read must still ask the decoder,
// which holds the rest of the stream.
TEST_F(StreamReaderTest, AFilledWindowLetsTheNextReadDecodeWithNoInputLeft) {
  const Bytes content = sampleContent(3 * W + 500);
  for (const std::vector<Read>& reads : std::vector<std::vector<Read>>{
           {{W}, BYTE, {2 * W + 499}}, {{W}, {W}, {W}, {500}}, {{W - 1}, BYTE, {5}}}) {
    open(blobOf({compressFrame(content)}, false));
    greedyDecoder = GreedyDecoder{.active = true};
    Bytes got = readInSequence(reads);
    greedyDecoder = GreedyDecoder{};
    EXPECT_TRUE(sameBytes(got, Bytes(content.begin(), content.begin() + got.size())));
    TearDown();
  }
}

TEST_F(StreamReaderTest, ReadingPastTheEndIsADecodeFailure) {
  const Bytes content = sampleContent(W + 77);
  struct Case {
    const char* label;
    Bytes blob;
    std::vector<Read> reads;
  };
  const std::vector<Case> cases = {
      {"a byte after the stream, trailer present",
       blobOf({compressFrame(content)}),
       {{content.size()}, BYTE}},
      {"a run after the stream, trailer present",
       blobOf({compressFrame(content)}),
       {{content.size()}, {1}}},
      {"a byte after the stream, no trailer",
       blobOf({compressFrame(content)}, false),
       {{content.size()}, BYTE}},
      {"a run that goes past the end",
       blobOf({compressFrame(content)}, false),
       {{content.size() + 1}}},
      {"the first byte of an empty stream", blobOf({compressFrame({})}), {BYTE}},
      {"an empty stream with no trailer", blobOf({compressFrame({})}, false), {{4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ChildOutcome outcome = runInChild([&c] {
      openPayloadReaderOver(c.blob.data(), c.blob.size());
      readInSequence(c.reads);
    });
    EXPECT_TRUE(endedWithDecodeFailure(outcome));
  }
}

TEST_F(StreamReaderTest, AWindowAboveTwoToThe27IsRefusedAtTheFirstRead) {
  Bytes accepted = blobOf({handMadeFrame(27, 'x')});
  open(accepted);
  unsigned char byte = 0;
  readStreamByte(&byte);
  EXPECT_EQ(byte, 'x');
  TearDown();

  Bytes refused = blobOf({handMadeFrame(28, 'x')});
  EXPECT_TRUE(endedWithDecodeFailure(runInChild([&refused] {
    openPayloadReaderOver(refused.data(), refused.size());
    unsigned char ignored;
    readStreamByte(&ignored);
  })));
}

TEST_F(StreamReaderTest, ADamagedFrameIsADecodeFailure) {
  const Bytes content = sampleContent(2 * W + 500);
  const Bytes frame = compressFrame(content, {.checksum = true});
  const size_t firstBlock = ZSTD_frameHeaderSize(frame.data(), frame.size());
  struct Case {
    const char* label;
    size_t offset;
    unsigned char mask;
  };
  const std::vector<Case> cases = {
      {"magic", 0, 0x01},
      {"reserved block type", firstBlock,
       static_cast<unsigned char>((frame[firstBlock] & 0x06) ^ 0x06)},
      {"compressed data", frame.size() / 2, 0x5A},
      {"checksum", frame.size() - 2, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes damaged = frame;
    damaged[c.offset] ^= c.mask;
    const Bytes blob = blobOf({damaged});
    EXPECT_TRUE(endedWithDecodeFailure(runInChild([&blob, &content] {
      openPayloadReaderOver(blob.data(), blob.size());
      readInSequence({{content.size()}});
    })));
  }
}

}  // namespace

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

namespace {

using Bytes = std::vector<unsigned char>;

// Compared whole with the child's stdout, final newline included.
constexpr const char* DECODE_FAILURE = "Error, couldn't decode attached data.\n";

// Half random, half repeated text, so the frames have real compressed blocks
// and every position of the stream is easy to tell apart.
Bytes sampleContent(size_t size) {
  // The generator steps on every byte, in text stretches too, so a byte depends on its offset
  // alone and a short sample is a prefix of a longer one. Stretches are 512 bytes long: offset 511
  // is random, offset 512 is TEXT[512 % 31], the 'g' at index 16.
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
  int windowLog = 0;  // the level's
};

Bytes compressFrame(const Bytes& content, FrameOptions options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  // Zero tells libzstd to choose the window from the level.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  Bytes frame(ZSTD_compressBound(content.size()));
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  // An error code is a huge size_t, so a failed compression yields an empty frame instead of a
  // resize to that length.
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

Bytes skippableFrame(size_t contentSize) {
  // The length field leaves out the 8 header bytes: a content size of 16 makes a frame of 24.
  Bytes frame(8 + contentSize, 0xA5);
  storeLittleEndian32(frame.data(), 0x184D2A50);
  storeLittleEndian32(frame.data() + 4, static_cast<uint32_t>(contentSize));
  return frame;
}

// One raw block of one byte, in a frame whose header declares a window of
// 2^windowLog bytes and no content size.
Bytes handMadeFrame(int windowLog, unsigned char byte) {
  // The window byte holds the exponent above 10 in its upper five bits: windowLog 27 gives 17 << 3
  // = 136. The block header 0x09 is size 1 shifted by 3, plus the last-block bit.
  return Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<unsigned char>((windowLog - 10) << 3),
               0x09, 0x00, 0x00, byte};
}

// "QOV", the frames, and (unless left out) the trailer holding its own offset.
Bytes blobOf(const std::vector<Bytes>& frames, bool withTrailer = true) {
  Bytes blob(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
  for (const Bytes& frame : frames) blob.insert(blob.end(), frame.begin(), frame.end());
  if (withTrailer) {
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    // The size is taken before the trailer is appended, which makes it the trailer's own offset.
    storeLittleEndian64(trailer, blob.size());
    blob.insert(blob.end(), trailer, trailer + PAYLOAD_TRAILER_SIZE);
  }
  return blob;
}

testing::AssertionResult sameBytes(const Bytes& actual, const Bytes& expected) {
  // The common part is compared first, so a wrong byte is reported by its offset even when the
  // lengths differ as well.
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

// A read of the sequence: `count` stream bytes taken in pieces of at most
// `piece` bytes (a byte at a time by default).
struct Read {
  size_t count;
  size_t piece = 1;
};
constexpr Read BYTE{1};

// Each piece must lie in the ring at its stream offset modulo the ring's
// size, without running past the ring's end.
Bytes readInSequence(const std::vector<Read>& reads, uint64_t* position) {
  Bytes got;
  for (Read read : reads) {
    for (size_t left = read.count; left != 0;) {
      // A piece may be shorter than asked, ending where the decoded bytes or the ring end, so the
      // loop goes on until count bytes have come.
      size_t taken = readStreamPiece(read.piece < left ? read.piece : left);
      const DecodeRing& ring = payloadReaderRing();
      // Worked out after the read, which may just have mapped the ring or replaced it by a larger
      // one.
      size_t offset = static_cast<size_t>(*position % ring.size);
      EXPECT_GE(taken, 1u);
      EXPECT_LE(offset + taken, ring.size);
      // Copied out at once, because later pieces overwrite this part of the ring.
      got.insert(got.end(), ring.bytes + offset, ring.bytes + offset + taken);
      *position += taken;
      left -= taken;
    }
  }
  return got;
}

// Counts stream offsets from 0, so it is right only for a reader that has handed out nothing yet.
Bytes readInSequence(const std::vector<Read>& reads) {
  uint64_t position = 0;
  return readInSequence(reads, &position);
}

struct ChildOutcome {
  int waitStatus = 0;
  std::string out;
  std::string err;
};

std::string contentsOf(FILE* file) {
  std::string text;
  // The child wrote through descriptors that share this file's offset, which therefore stands at
  // the end of its output.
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
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending test
  // output and flush it into its own files.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    body();
    // _exit flushes no stdio buffer, so what a returning body printed is written here. _exit also
    // keeps the child from running the test program's exit handlers.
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
    // waitpid was called without WUNTRACED, so a child that did not exit was ended by a signal.
    failure << "killed by signal " << WTERMSIG(status);
  }
  return failure << ", stdout \"" << outcome.out << "\", stderr \"" << outcome.err << "\"";
}

// The reader is one global state, and opening it again overwrites its decoder and ring without
// freeing them. Tests that open several blobs therefore call TearDown between them; opened_ keeps
// the framework's own call at the end from closing a second time.
class StreamReaderTest : public testing::Test {
 protected:
  void TearDown() override {
    if (opened_) closePayloadReader();
    opened_ = false;
  }

  void open(const Bytes& blob) {
    // The reader keeps a pointer into the blob, and tests pass temporaries, so the fixture holds a
    // copy for as long as the reader is open.
    blob_ = blob;
    openPayloadReaderOver(blob_.data(), blob_.size());
    opened_ = true;
  }

 private:
  Bytes blob_;
  bool opened_ = false;
};

constexpr size_t W = DECODE_RING_GRAIN;

// A window of 2^20 bytes takes a ring of three grains, which the stream of
// some seven grains wraps twice.
TEST_F(StreamReaderTest, ReadsOfEveryShapeReturnTheStreamInOrder) {
  constexpr size_t RING = 3 * W;
  // The cases below place their reads by RING; with another ring size they would still pass but
  // miss the ring's end.
  ASSERT_EQ(decodeRingSize(size_t{1} << 20), RING);
  const Bytes content = sampleContent(7 * W + 1234);
  constexpr size_t ANY = SIZE_MAX;
  struct Case {
    const char* label;
    std::vector<Read> reads;
  };
  std::vector<Read> smallSteps;
  // Run lengths cycle through 1, 3 and 7, each followed by a single byte: taken goes 0, 2, 6, 14,
  // and 14 % 7 starts over. One round takes at most 8 bytes, hence the + 8 in the condition.
  for (size_t taken = 0; taken + 8 <= 2 * W + 100;) {
    size_t run = 1 + taken % 7;
    smallSteps.push_back(Read{run, run});
    smallSteps.push_back(BYTE);
    taken += run + 1;
  }
  const std::vector<Case> cases = {
      {"pieces as the unpack takes them", {{content.size(), 128 << 10}}},
      {"a run ending at the ring's end, then a byte", {{RING, ANY}, BYTE, {10, ANY}}},
      {"the ring's last byte and the next one by byte reads", {{RING - 1, ANY}, BYTE, BYTE, {3}}},
      {"odd pieces across the ring's end", {{7, ANY}, {2 * RING + 5000, 99999}, BYTE}},
      {"the whole stream in one run", {{content.size(), ANY}}},
      {"short runs and bytes alternating", smallSteps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    open(blobOf({compressFrame(content, {.windowLog = 20})}));
    Bytes got = readInSequence(c.reads);
    // Most cases stop before the stream's end, so only the prefix that was read is compared.
    EXPECT_TRUE(sameBytes(got, Bytes(content.begin(), content.begin() + got.size())));
    TearDown();
  }
}

// A frame of a larger window than the ring holds makes it grow; the grain
// being handed out, which a writer may still hold, comes along.
TEST_F(StreamReaderTest, AGrownRingKeepsTheGrainBeingHandedOut) {
  const Bytes content = sampleContent(4 * W);
  // The first frame ends a third of the way into the second grain, so the ring has to grow in the
  // middle of a grain.
  const size_t split = W + W / 3;
  const Bytes a(content.begin(), content.begin() + split);
  const Bytes b(content.begin() + split, content.end());
  open(blobOf({compressFrame(a, {.windowLog = 17}), compressFrame(b, {.windowLog = 22})}));
  uint64_t position = 0;
  EXPECT_TRUE(sameBytes(readInSequence({{split, 4096}}, &position), a));
  // Still the first frame's ring: the second frame is begun only when a read finds every decoded
  // byte handed out.
  EXPECT_EQ(payloadReaderRing().size, 2 * W);
  // This byte begins the second frame. handedOut is W + W / 3, so fitRing copies the W / 3 bytes
  // from stream offset W on into the larger ring.
  EXPECT_TRUE(sameBytes(readInSequence({BYTE}, &position), Bytes{b[0]}));
  const DecodeRing& ring = payloadReaderRing();
  EXPECT_GT(ring.size, 2 * W);
  const unsigned char* grain = ring.bytes + W % ring.size;
  // The W / 3 bytes carried over, then the one byte just decoded behind them.
  EXPECT_TRUE(sameBytes(Bytes(grain, grain + (split + 1 - W)),
                        Bytes(content.begin() + W, content.begin() + split + 1)));
}

TEST_F(StreamReaderTest, DecodeCallsThatWriteNothingAreFollowedByAnother) {
  const Bytes ab = sampleContent(2000);
  const Bytes a(ab.begin(), ab.begin() + 1000);
  const Bytes b(ab.begin() + 1000, ab.end());
  const Bytes empty = compressFrame({});
  // Between the two contents lie three frames that decode to nothing; one readStreamPiece call
  // must step over them all, since it may not return 0.
  const Bytes blob = blobOf({compressFrame(a), empty, skippableFrame(16), empty, compressFrame(b)});
  const Bytes& expected = ab;

  open(blob);
  EXPECT_TRUE(sameBytes(readInSequence({{expected.size(), SIZE_MAX}}), expected));
  TearDown();

  open(blob);
  // Here the 1001st read is the one that crosses the empty frames.
  std::vector<Read> byteReads(expected.size(), BYTE);
  EXPECT_TRUE(sameBytes(readInSequence(byteReads), expected));
}

// Nothing follows the frame, so the input ends with the stream, and the
// frame's last block ends at a grain's end.
TEST_F(StreamReaderTest, AStreamOfWholeGrainsWithoutTrailerIsReadToItsEnd) {
  for (size_t grains : {1, 2, 3}) {
    SCOPED_TRACE(grains);
    const Bytes content = sampleContent(grains * W);
    // With a checksum the last bytes are held back until it is checked, so reading them uses up
    // the input completely.
    open(blobOf({compressFrame(content, {.checksum = true})}, false));
    EXPECT_TRUE(sameBytes(readInSequence({{content.size(), 128 << 10}}), content));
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
  // After the last frame beginFrame finds either the trailer, which is no frame header, or no
  // input at all, and refuses both. In the run past the end the content still comes out; the call
  // for the one byte more fails.
  const std::vector<Case> cases = {
      {"a byte after the stream, trailer present",
       blobOf({compressFrame(content)}),
       {{content.size(), SIZE_MAX}, BYTE}},
      {"a run after the stream, trailer present",
       blobOf({compressFrame(content)}),
       {{content.size(), SIZE_MAX}, {1}}},
      {"a byte after the stream, no trailer",
       blobOf({compressFrame(content)}, false),
       {{content.size(), SIZE_MAX}, BYTE}},
      {"a run that goes past the end",
       blobOf({compressFrame(content)}, false),
       {{content.size() + 1, SIZE_MAX}}},
      {"the first byte of an empty stream", blobOf({compressFrame({})}), {BYTE}},
      {"an empty stream with no trailer", blobOf({compressFrame({})}, false), {{4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The failure ends the process, so each case runs in a child.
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
  EXPECT_TRUE(sameBytes(readInSequence({BYTE}), Bytes{'x'}));
  TearDown();

  // Opening only records the input; the window is judged in fitRing when the first read begins the
  // frame. The expected message is the decode one, not the one for memory.
  Bytes refused = blobOf({handMadeFrame(28, 'x')});
  EXPECT_TRUE(endedWithDecodeFailure(runInChild([&refused] {
    openPayloadReaderOver(refused.data(), refused.size());
    readInSequence({BYTE});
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
  // Each mask is XORed into one byte. For the block type it sets both type bits whatever they
  // were: a compressed block has 0x04 there, the mask becomes 0x02, and the result is 0x06, the
  // reserved type.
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
      // Asking for exactly the content is enough to meet the damaged checksum, as the last piece
      // is not handed out before the check.
      readInSequence({{content.size(), SIZE_MAX}});
    })));
  }
}

}  // namespace

#include "tool/frame_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/payload_format.h"
#include "format/payload_index.h"
#include "tool/test_support.h"
#include "tool/tool_error.h"

namespace {

class RecordingSink : public FrameSink {
 public:
  void frameBytes(const unsigned char* data, size_t size) override {
    current_.append(reinterpret_cast<const char*>(data), size);
  }
  void endFrame() override {
    frames.push_back(current_);
    current_.clear();
  }
  std::vector<std::string> frames;

 private:
  std::string current_;
};

struct Cut {
  std::vector<std::string> frames;
  std::vector<FrameStart> starts;
  std::vector<IndexedEntry> entries;
  bool orderFree;
};

// Feeds the stream in pieces of `piece` bytes, as a packer writes it.
Cut cutStream(const std::string& stream, uint64_t frameSize, size_t piece = 7) {
  RecordingSink sink;
  FrameCutter cutter(frameSize, sink);
  for (size_t at = 0; at < stream.size(); at += piece) {
    std::string part = stream.substr(at, piece);
    cutter.feed(reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  cutter.finish();
  return Cut{sink.frames, cutter.frameStarts(), cutter.entries(), cutter.orderFree()};
}

std::string joined(const std::vector<std::string>& frames) {
  std::string all;
  for (const std::string& frame : frames) all += frame;
  return all;
}

TEST(FrameCutter, FramesEndAtTheFirstRecordBoundaryPastTheFrameSize) {
  std::string a = fileRecord("run", ENTRY_FLAG_EXECUTABLE, "0123456789");
  std::string b = linkRecord("lib/l", "run");
  std::string c = fileRecord("lib/c", 0, "cc");
  std::string stream = a + b + c + '\0';
  Cut cut = cutStream(stream, a.size());
  ASSERT_EQ(cut.frames, (std::vector<std::string>{a, b + c + '\0'}));
  ASSERT_EQ(cut.starts.size(), 2u);
  EXPECT_EQ(cut.starts[1].entry, 1u);
  EXPECT_EQ(cut.starts[1].contentOffset, 0u);
  ASSERT_EQ(cut.entries.size(), 3u);
  EXPECT_EQ(cut.entries[1].name, "lib/l");
  EXPECT_EQ(cut.entries[1].flags, ENTRY_FLAG_SYMLINK);
  EXPECT_EQ(cut.entries[1].size, 3u);
  EXPECT_EQ(cut.entries[2].size, 2u);
  EXPECT_TRUE(cut.orderFree);
}

TEST(FrameCutter, ALargeFileSpansFramesCutInsideItsContent) {
  std::string content(1000, 'x');
  std::string record = fileRecord("big", 0, content);
  std::string stream = fileRecord("run", 1, "r") + record + fileRecord("z", 0, "") + '\0';
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    Cut cut = cutStream(stream, 300, piece);
    EXPECT_EQ(joined(cut.frames), stream);
    ASSERT_EQ(cut.frames.size(), cut.starts.size());
    // "run" fits in the first frame with the start of "big"; "big" goes on
    // through frames of 300 bytes until its last quarter frame or less.
    ASSERT_EQ(cut.starts.size(), 4u) << piece;
    uint64_t headerOfBig = fileRecord("big", 0, "").size();
    uint64_t firstPart = 300 - fileRecord("run", 1, "r").size() - headerOfBig;
    EXPECT_EQ(cut.starts[1].entry, 1u);
    EXPECT_EQ(cut.starts[1].contentOffset, firstPart);
    EXPECT_EQ(cut.starts[2].contentOffset, firstPart + 300);
    EXPECT_EQ(cut.starts[3].contentOffset, firstPart + 600);
    EXPECT_EQ(cut.frames[3].size(), 1000 - firstPart - 600 + fileRecord("z", 0, "").size() + 1);
  }
}

TEST(FrameCutter, ARecordCloseToItsEndIsFinishedInTheSameFrame) {
  // At 100 bytes 21 of "a" are left, less than a quarter frame.
  std::string stream = fileRecord("a", 0, std::string(110, 'a')) + fileRecord("b", 0, "b") + '\0';
  Cut cut = cutStream(stream, 100);
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[0], fileRecord("a", 0, std::string(110, 'a')));
  EXPECT_EQ(cut.starts[1].contentOffset, 0u);
}

TEST(FrameCutter, AFrameNeverStartsAtTheEndMarkerOrInsideAHeader) {
  std::string name(50, 'n');
  std::string stream =
      fileRecord("a", 0, "aaaa") + fileRecord(name, 0, std::string(90, 'c')) + '\0';
  // The first frame fills up inside the second header: it is cut after one
  // byte of content at the earliest, and the end marker stays with the
  // last record.
  Cut cut = cutStream(stream, fileRecord("a", 0, "aaaa").size() + 20, 1);
  EXPECT_EQ(joined(cut.frames), stream);
  for (size_t i = 1; i < cut.starts.size(); ++i) {
    EXPECT_TRUE(cut.starts[i].contentOffset == 0 || cut.starts[i].contentOffset >= 1);
    EXPECT_NE(cut.frames[i], std::string(1, '\0'));
  }
  ASSERT_GE(cut.starts.size(), 2u);
  EXPECT_EQ(cut.starts[1].entry, 1u);
  EXPECT_EQ(cut.starts[1].contentOffset, 1u);
}

TEST(FrameCutter, OrderMattersWithATwiceStoredNameOrANameThatIsAlsoADirectory) {
  struct Case {
    std::string stream;
    bool orderFree;
  };
  const Case cases[] = {
      {fileRecord("a/b", 0, "") + fileRecord("a/c", 0, "") + linkRecord("d", "a") + '\0', true},
      {fileRecord("a", 0, "") + fileRecord("a", 0, "") + '\0', false},
      {linkRecord("a", "/tmp") + fileRecord("a/b", 0, "") + '\0', false},
      {fileRecord("x/y/z", 0, "") + fileRecord("x/y", 0, "") + '\0', false},
  };
  for (const Case& c : cases) EXPECT_EQ(cutStream(c.stream, 1 << 20).orderFree, c.orderFree);
}

TEST(FrameCutter, AStreamWithoutItsEndMarkerOrBytesAfterItIsRefused) {
  RecordingSink sink;
  FrameCutter unfinished(100, sink);
  std::string partial = fileRecord("a", 0, "abc").substr(0, 5);
  unfinished.feed(reinterpret_cast<const unsigned char*>(partial.data()), partial.size());
  EXPECT_THROW(unfinished.finish(), ToolError);
  FrameCutter overlong(100, sink);
  std::string extra = std::string(1, '\0') + "x";
  EXPECT_THROW(overlong.feed(reinterpret_cast<const unsigned char*>(extra.data()), extra.size()),
               ToolError);
}

// The encoded index is what the launcher reads back, and its names can be
// read from the entry where any frame starts.
TEST(FrameCutterIndex, EncodedIndexReadsBackWithEveryFrameAndEntry) {
  std::string stream = fileRecord("run", 1, "r") + fileRecord("dir/big", 0, std::string(900, 'b')) +
                       linkRecord("dir/link", "big") + fileRecord("dir/small", 0, "s") + '\0';
  RecordingSink sink;
  FrameCutter cutter(256, sink);
  cutter.feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  cutter.finish();
  // Stand-ins for compressed frames: the index only records where they lie.
  std::string blob = "QOV";
  std::vector<FrameExtent> extents;
  for (const std::string& frame : sink.frames) {
    extents.push_back(FrameExtent{blob.size(), frame.size() / 2 + 1, frame.size()});
    blob += std::string(frame.size() / 2 + 1, 'f');
  }
  std::vector<unsigned char> index = encodePayloadIndex(cutter, extents);
  blob.append(index.begin(), index.end());
  blob += std::string(8, 't');

  PayloadIndex read;
  ASSERT_EQ(
      readPayloadIndex(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), &read),
      IndexStatus::Valid);
  EXPECT_EQ(read.flags, PAYLOAD_INDEX_ORDER_FREE);
  ASSERT_EQ(read.frameCount, sink.frames.size());
  EXPECT_EQ(read.entryCount, 4u);
  EXPECT_EQ(read.streamLength, stream.size());
  for (uint32_t i = 0; i < read.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(read, i);
    EXPECT_EQ(frame.compressedOffset, extents[i].compressedOffset);
    EXPECT_EQ(frame.decodedSize, sink.frames[i].size());
    EXPECT_EQ(frame.firstEntry, cutter.frameStarts()[i].entry);
    EXPECT_EQ(frame.contentOffset, cutter.frameStarts()[i].contentOffset);
    IndexEntryReader reader;
    startIndexEntries(read, frame.tableOffset, &reader);
    for (uint32_t entry = frame.firstEntry; entry < read.entryCount; ++entry) {
      ASSERT_TRUE(readIndexEntry(&reader));
      EXPECT_EQ(reader.name, cutter.entries()[entry].name) << i << " " << entry;
      EXPECT_EQ(reader.size, cutter.entries()[entry].size);
      EXPECT_EQ(reader.flags, cutter.entries()[entry].flags);
    }
  }
}

}  // namespace

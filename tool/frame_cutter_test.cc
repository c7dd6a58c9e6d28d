#include "tool/frame_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/payload_format.h"
#include "format/payload_index.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/entry_stream_builder.h"
#include "tool/entry_metadata_writer.h"
#include "tool/tool_error.h"

namespace {

using zolvar::test::fileRecord;
using zolvar::test::linkRecord;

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
// rule: a frame size or planned cuts.
template <typename Rule>
Cut cutWith(const std::string& stream, const Rule& rule, size_t piece) {
  RecordingSink sink;
  FrameCutter cutter(rule, sink);
  for (size_t at = 0; at < stream.size(); at += piece) {
    std::string part = stream.substr(at, piece);
    cutter.feed(reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  cutter.finish();
  return Cut{sink.frames, cutter.frameStarts(), cutter.entries(), cutter.orderFree()};
}

Cut cutStream(const std::string& stream, uint64_t frameSize, size_t piece = 7) {
  return cutWith(stream, frameSize, piece);
}

Cut cutStreamAt(const std::string& stream, const std::vector<uint64_t>& cuts, size_t piece) {
  return cutWith(stream, cuts, piece);
}

std::string joined(const std::vector<std::string>& frames) {
  std::string all;
  for (const std::string& frame : frames) all += frame;
  return all;
}

TEST(FrameCutter, FramesEndAtTheFirstRecordBoundaryPastTheFrameSize) {
  std::string a = fileRecord("run", "0123456789", ENTRY_FLAG_EXECUTABLE);
  std::string b = linkRecord("lib/l", "run");
  std::string c = fileRecord("lib/c", "cc", 0);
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
  std::string record = fileRecord("big", content, 0);
  std::string stream = fileRecord("run", "r", 1) + record + fileRecord("z", "", 0) + '\0';
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    Cut cut = cutStream(stream, 300, piece);
    EXPECT_EQ(joined(cut.frames), stream);
    ASSERT_EQ(cut.frames.size(), cut.starts.size());
    // "run" fits in the first frame with the start of "big"; "big" goes on
    // through frames of 300 bytes until its last quarter frame or less.
    ASSERT_EQ(cut.starts.size(), 4u) << piece;
    uint64_t headerOfBig = fileRecord("big", "", 0).size();
    uint64_t firstPart = 300 - fileRecord("run", "r", 1).size() - headerOfBig;
    EXPECT_EQ(cut.starts[1].entry, 1u);
    EXPECT_EQ(cut.starts[1].contentOffset, firstPart);
    EXPECT_EQ(cut.starts[2].contentOffset, firstPart + 300);
    EXPECT_EQ(cut.starts[3].contentOffset, firstPart + 600);
    EXPECT_EQ(cut.frames[3].size(), 1000 - firstPart - 600 + fileRecord("z", "", 0).size() + 1);
  }
}

TEST(FrameCutter, ARecordCloseToItsEndIsFinishedInTheSameFrame) {
  // At 100 bytes 21 of "a" are left, less than a quarter frame.
  std::string stream = fileRecord("a", std::string(110, 'a'), 0) + fileRecord("b", "b", 0) + '\0';
  Cut cut = cutStream(stream, 100);
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[0], fileRecord("a", std::string(110, 'a'), 0));
  EXPECT_EQ(cut.starts[1].contentOffset, 0u);
}

TEST(FrameCutter, AFrameNeverStartsAtTheEndMarkerOrInsideAHeader) {
  std::string name(50, 'n');
  std::string stream =
      fileRecord("a", "aaaa", 0) + fileRecord(name, std::string(90, 'c'), 0) + '\0';
  // The first frame fills up inside the second header: it is cut after one
  // byte of content at the earliest, and the end marker stays with the
  // last record.
  Cut cut = cutStream(stream, fileRecord("a", "aaaa", 0).size() + 20, 1);
  EXPECT_EQ(joined(cut.frames), stream);
  for (size_t i = 1; i < cut.starts.size(); ++i) {
    EXPECT_TRUE(cut.starts[i].contentOffset == 0 || cut.starts[i].contentOffset >= 1);
    EXPECT_NE(cut.frames[i], std::string(1, '\0'));
  }
  ASSERT_GE(cut.starts.size(), 2u);
  EXPECT_EQ(cut.starts[1].entry, 1u);
  EXPECT_EQ(cut.starts[1].contentOffset, 1u);
}

// Planned cuts: at a record boundary, inside content, inside a header (it
// moves to the next record), at a content's first byte (likewise) and at the
// end marker (dropped).
TEST(FrameCutter, PlannedCutsStartFramesAtLegalPlacesOnly) {
  std::string a = fileRecord("a", "aaaa", 0);
  std::string bHeader = fileRecord("bb", "", 0);
  std::string b = fileRecord("bb", std::string(40, 'b'), 0);
  std::string c = linkRecord("c", "a");
  std::string stream = a + b + c + '\0';
  uint64_t bContent = a.size() + bHeader.size();
  struct Case {
    std::vector<uint64_t> cuts;
    std::vector<FrameStart> starts;
  } cases[] = {
      {{a.size()}, {{0, 0}, {1, 0}}},
      {{bContent + 10, bContent + 25}, {{0, 0}, {1, 10}, {1, 25}}},
      {{a.size() + 2}, {{0, 0}, {2, 0}}},
      {{bContent}, {{0, 0}, {2, 0}}},
      {{0, stream.size() - 1}, {{0, 0}}},
  };
  for (const Case& test : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      Cut cut = cutStreamAt(stream, test.cuts, piece);
      EXPECT_EQ(joined(cut.frames), stream);
      ASSERT_EQ(cut.starts.size(), test.starts.size()) << test.cuts[0] << " " << piece;
      for (size_t i = 0; i < cut.starts.size(); ++i) {
        EXPECT_EQ(cut.starts[i].entry, test.starts[i].entry) << i;
        EXPECT_EQ(cut.starts[i].contentOffset, test.starts[i].contentOffset) << i;
        EXPECT_FALSE(cut.frames[i].empty());
      }
    }
  }
}

TEST(FramePlan, ALargeFileStartsAndEndsFramesAndSmallFilesAreCutNearAKindChange) {
  constexpr uint64_t F = 1000;
  auto small = [](bool code) { return PlannedRecord{10, 190, code}; };
  // 2000 bytes of small files (object code from 1200 on), a file of 2.4
  // frames, 400 bytes of small files.
  std::vector<PlannedRecord> records;
  for (int i = 0; i < 10; ++i) records.push_back(small(i >= 6));
  records.push_back(PlannedRecord{10, 2400, true});
  for (int i = 0; i < 2; ++i) records.push_back(small(false));
  // The small files' even cut at 1000 moves to the change at 1200; the
  // large file starts a frame and, with the short run after it, takes 3 (of
  // at most 5/4 F), cut evenly in its content.
  EXPECT_EQ(planFrameCuts(records, F, 8), (std::vector<uint64_t>{1200, 2000, 2936, 3873}));
  // Without a change near the even cuts: the first record boundary from
  // each (files of a fifth of F: frames of at most F).
  for (PlannedRecord& record : records) record.objectCode = false;
  records.insert(records.begin() + 5, PlannedRecord{3, 4, false});
  EXPECT_EQ(planFrameCuts(records, F, 8), (std::vector<uint64_t>{800, 1407, 2007, 2943, 3880}));
  // Over the limit the large file, whose frames grow least, takes one
  // fewer; at the least each stretch keeps one.
  EXPECT_EQ(planFrameCuts(records, F, 4), (std::vector<uint64_t>{1007, 2007, 3412}));
  EXPECT_EQ(planFrameCuts(records, F, 2), (std::vector<uint64_t>{2007}));
  // A stream of small files only is cut by length.
  records.erase(records.begin() + 11);
  EXPECT_TRUE(planFrameCuts(records, F, 8).empty());
}

TEST(FramePlan, AmidFilesOfSomeSizeNoFrameGrowsFarPastItsShare) {
  constexpr uint64_t F = 1000;
  auto files = [](int count, uint64_t content, bool code) {
    return std::vector<PlannedRecord>(count, PlannedRecord{10, content, code});
  };
  auto then = [](std::vector<PlannedRecord> records, const std::vector<PlannedRecord>& more) {
    records.insert(records.end(), more.begin(), more.end());
    return records;
  };
  const std::vector<PlannedRecord> large = {{10, 2400, false}};
  struct Case {
    const char* what;
    std::vector<PlannedRecord> records;
    std::vector<uint64_t> cuts;
  };
  const Case cases[] = {
      // Files of an eighth of a frame or more are cut as finely as a large
      // file; smaller ones into frames of up to 5/4 F.
      {"files of some size", then(files(6, 390, false), large), {800, 1600, 2400, 3203, 4006}},
      {"small files", then(files(24, 90, false), large), {1200, 2400, 3203, 4006}},
      // The even cut at 700 lies inside the third file, whose end is far
      // past it: the frame is cut inside that file.
      {"a file spans the even cut",
       then(then(files(2, 190, false), files(1, 990, false)), large),
       {700, 1400, 2203, 3006}},
      // A link between object code files is no change of kind: the cut
      // goes to the boundary after it, not before.
      {"a link amid object code",
       then(then(then(then(files(9, 90, true), {PlannedRecord{15, 0, false}}), files(3, 90, true)),
                 files(6, 90, false)),
            large),
       {915, 1815, 2618, 3421}},
      // The cut moved back to the change at 750 leaves two shares of what
      // follows, not one and a half.
      {"a cut moved far",
       then(then(files(5, 140, true), files(15, 140, false)), large),
       {750, 1950, 3000, 3803, 4606}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(planFrameCuts(test.records, F, 8), test.cuts) << test.what;
  }
}

TEST(FrameCutter, OrderMattersWithATwiceStoredNameOrANameThatIsAlsoADirectory) {
  struct Case {
    std::string stream;
    bool orderFree;
  };
  const Case cases[] = {
      {fileRecord("a/b", "", 0) + fileRecord("a/c", "", 0) + linkRecord("d", "a") + '\0', true},
      {fileRecord("a", "", 0) + fileRecord("a", "", 0) + '\0', false},
      {linkRecord("a", "/tmp") + fileRecord("a/b", "", 0) + '\0', false},
      {fileRecord("x/y/z", "", 0) + fileRecord("x/y", "", 0) + '\0', false},
  };
  for (const Case& c : cases) EXPECT_EQ(cutStream(c.stream, 1 << 20).orderFree, c.orderFree);
}

TEST(FrameCutter, AStreamWithoutItsEndMarkerOrBytesAfterItIsRefused) {
  RecordingSink sink;
  FrameCutter unfinished(100, sink);
  std::string partial = fileRecord("a", "abc", 0).substr(0, 5);
  unfinished.feed(reinterpret_cast<const unsigned char*>(partial.data()), partial.size());
  EXPECT_THROW(unfinished.finish(), ToolError);
  FrameCutter overlong(100, sink);
  std::string extra = std::string(1, '\0') + "x";
  EXPECT_THROW(overlong.feed(reinterpret_cast<const unsigned char*>(extra.data()), extra.size()),
               ToolError);
}

// The manifest that pack writes for these entries.
std::vector<unsigned char> manifestOf(const std::vector<IndexedEntry>& entries) {
  PackPlan plan;
  for (const IndexedEntry& entry : entries) {
    PackEntry planned;
    planned.name = entry.name;
    planned.isLink = (entry.flags & ENTRY_FLAG_SYMLINK) != 0;
    planned.executable = (entry.flags & ENTRY_FLAG_EXECUTABLE) != 0;
    planned.linkTarget = planned.isLink ? std::string(entry.size, 't') : "";
    planned.size = planned.isLink ? 0 : entry.size;
    plan.entries.push_back(planned);
  }
  return manifestFrame(plan, MetadataOptions{});
}

// The encoded index is what the launcher reads back, with every frame's
// entry found among the manifest's.
TEST(FrameCutterIndex, EncodedIndexReadsBackWithEveryFrameAndEntry) {
  std::string stream = fileRecord("run", "r", 1) + fileRecord("dir/big", std::string(900, 'b')) +
                       linkRecord("dir/link", "big") + fileRecord("dir/small", "s") + '\0';
  RecordingSink sink;
  FrameCutter cutter(256, sink);
  cutter.feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  cutter.finish();
  std::vector<unsigned char> manifest = manifestOf(cutter.entries());
  std::string blob = "QOV" + std::string(manifest.begin(), manifest.end());
  // Stand-ins for compressed frames: the index only records where they lie.
  std::vector<FrameExtent> extents;
  for (const std::string& frame : sink.frames) {
    extents.push_back(FrameExtent{blob.size(), frame.size() / 2 + 1, frame.size()});
    blob += std::string(frame.size() / 2 + 1, 'f');
  }
  std::vector<unsigned char> index = encodePayloadIndex(cutter, extents, manifest);
  blob.append(index.begin(), index.end());
  blob += std::string(8, 't');

  PayloadIndex read;
  BlobManifest readManifest(blob);
  ASSERT_EQ(readManifest.readIndex(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                                   &read),
            IndexStatus::Valid);
  EXPECT_EQ(read.flags, PAYLOAD_INDEX_ORDER_FREE);
  ASSERT_EQ(read.frameCount, sink.frames.size());
  ASSERT_GE(read.frameCount, 4u);
  EXPECT_EQ(read.entryCount, 4u);
  EXPECT_EQ(read.streamLength, stream.size());
  for (uint32_t i = 0; i < read.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(read, i);
    EXPECT_EQ(frame.compressedOffset, extents[i].compressedOffset);
    EXPECT_EQ(frame.decodedSize, sink.frames[i].size());
    EXPECT_EQ(frame.firstEntry, cutter.frameStarts()[i].entry);
    EXPECT_EQ(frame.contentOffset, cutter.frameStarts()[i].contentOffset);
    ManifestCursor cursor = manifestFrom(read, frame);
    ManifestEntry entry;
    if (frame.firstEntry == read.entryCount) continue;
    ASSERT_TRUE(nextManifestEntry(&cursor, &entry));
    EXPECT_EQ(std::string(entry.name, entry.nameLength), cutter.entries()[frame.firstEntry].name);
  }
}

TEST(FrameCutterIndex, AManifestOfOtherEntriesIsRefused) {
  std::string stream = fileRecord("run", "r", 1) + '\0';
  RecordingSink sink;
  FrameCutter cutter(256, sink);
  cutter.feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  cutter.finish();
  std::vector<FrameExtent> extents = {FrameExtent{3, 10, stream.size()}};
  EXPECT_THROW(encodePayloadIndex(cutter, extents, manifestOf({{"other", 1, 1}})), ToolError);
  EXPECT_THROW(encodePayloadIndex(cutter, extents, manifestOf({})), ToolError);
}

}  // namespace

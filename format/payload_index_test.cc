#include "format/payload_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct TestEntry {
  unsigned char flags;
  size_t shared;
  std::string name;
  uint64_t size;
};

// An index as a packer would write it, before a test makes it lie.
struct TestIndex {
  uint8_t version = PAYLOAD_INDEX_VERSION;
  uint8_t flags = PAYLOAD_INDEX_ORDER_FREE;
  std::vector<IndexFrame> frames;
  std::vector<TestEntry> entries;
  int64_t frameCountChange = 0;
  uint64_t streamLength = 0;
};

// "run" (23 bytes of record), "d/x" (113, content from offset 13), the link
// "d/l" (7) and the end marker: 144 bytes in three frames, the last two
// starting inside the content of "d/x".
TestIndex validIndex() {
  TestIndex index;
  index.entries = {
      {ENTRY_FLAG_EXECUTABLE, 0, "run", 10}, {0, 0, "d/x", 100}, {ENTRY_FLAG_SYMLINK, 2, "l", 1}};
  index.frames = {{3, 10, 40, 0, 0, 0}, {13, 10, 50, 1, 7, 4}, {23, 10, 54, 1, 7, 54}};
  index.streamLength = 144;
  return index;
}

std::string blobWith(const TestIndex& index) {
  std::string table;
  unsigned char record[INDEX_ENTRY_MAX_SIZE];
  for (const TestEntry& entry : index.entries) {
    size_t length = encodeIndexEntry(record, entry.flags, entry.shared, entry.name.data(),
                                     entry.name.size(), entry.size);
    table.append(reinterpret_cast<const char*>(record), length);
  }
  size_t total = SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE +
                 index.frames.size() * INDEX_FRAME_RECORD_SIZE + table.size() + INDEX_FOOT_SIZE;
  std::string frame(total, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  encodeIndexHead(out, static_cast<uint32_t>(total - SKIPPABLE_HEADER_SIZE), index.flags,
                  static_cast<uint32_t>(index.frames.size() + index.frameCountChange),
                  static_cast<uint32_t>(index.entries.size()), index.streamLength);
  out[SKIPPABLE_HEADER_SIZE + 4] = index.version;
  size_t at = SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE;
  for (const IndexFrame& record : index.frames) {
    encodeIndexFrameRecord(out + at, record);
    at += INDEX_FRAME_RECORD_SIZE;
  }
  frame.replace(at, table.size(), table);
  encodeIndexFoot(out + total - INDEX_FOOT_SIZE, static_cast<uint32_t>(total));
  return "QOV" + std::string(30, 'f') + frame + std::string(8, 't');
}

IndexStatus statusOf(const std::string& blob, PayloadIndex* index = nullptr) {
  PayloadIndex ignored;
  return readPayloadIndex(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                          index != nullptr ? index : &ignored);
}

TEST(PayloadIndex, AValidIndexGivesItsFramesAndEntriesBack) {
  PayloadIndex index;
  ASSERT_EQ(statusOf(blobWith(validIndex()), &index), IndexStatus::Valid);
  EXPECT_EQ(index.frameCount, 3u);
  EXPECT_EQ(index.entryCount, 3u);
  EXPECT_EQ(index.indexOffset, 33u);
  IndexFrame last = indexFrameAt(index, 2);
  EXPECT_EQ(last.contentOffset, 54u);
  IndexEntryReader reader;
  startIndexEntries(index, last.tableOffset, &reader);
  ASSERT_TRUE(readIndexEntry(&reader));
  EXPECT_STREQ(reader.name, "d/x");
  ASSERT_TRUE(readIndexEntry(&reader));
  EXPECT_STREQ(reader.name, "d/l");
  EXPECT_EQ(reader.flags, ENTRY_FLAG_SYMLINK);
  EXPECT_FALSE(readIndexEntry(&reader));
}

TEST(PayloadIndex, AnIndexThatLiesIsDamaged) {
  struct Lie {
    const char* what;
    std::function<void(TestIndex&)> change;
  };
  const Lie lies[] = {
      {"offset with a gap", [](TestIndex& i) { i.frames[1].compressedOffset += 1; }},
      {"first frame not after the magic", [](TestIndex& i) { i.frames[0].compressedOffset = 4; }},
      {"frames end before the index", [](TestIndex& i) { i.frames[2].compressedSize -= 1; }},
      {"empty frame", [](TestIndex& i) { i.frames[1].decodedSize = 0; }},
      {"decoded sizes shifted",
       [](TestIndex& i) {
         i.frames[0].decodedSize += 1;
         i.frames[1].decodedSize -= 1;
       }},
      {"stream longer than the records", [](TestIndex& i) { i.streamLength += 1; }},
      {"wrong entry", [](TestIndex& i) { i.frames[1].firstEntry = 0; }},
      {"wrong content offset", [](TestIndex& i) { i.frames[2].contentOffset = 53; }},
      {"wrong table offset", [](TestIndex& i) { i.frames[2].tableOffset = 0; }},
      {"frame starting inside a header",
       [](TestIndex& i) {
         i.frames[0].decodedSize = 30;
         i.frames[1].decodedSize = 60;
         i.frames[1].contentOffset = 0;
       }},
      {"frame starting inside a link",
       [](TestIndex& i) {
         i.entries[2] = {ENTRY_FLAG_SYMLINK, 0, "d/l", 1};
         i.frames[2] = {23, 5, 48, 1, 7, 54};
         i.frames.push_back({28, 5, 6, 2, 14, 1});
       }},
      {"name shared at a frame start",
       [](TestIndex& i) {
         i.entries[1] = {0, 1, "/x", 100};
       }},
      {"name sharing more than there is", [](TestIndex& i) { i.entries[2].shared = 4; }},
      {"link without target", [](TestIndex& i) { i.entries[2].size = 0; }},
      {"more frames than listed", [](TestIndex& i) { i.frameCountChange = 1; }},
      {"frame count beyond the index", [](TestIndex& i) { i.frameCountChange = 1000; }},
  };
  for (const Lie& lie : lies) {
    TestIndex index = validIndex();
    lie.change(index);
    EXPECT_EQ(statusOf(blobWith(index)), IndexStatus::Damaged) << lie.what;
  }
}

TEST(PayloadIndex, WithoutItsFrameOrWithAnotherVersionThereIsNoIndexToUse) {
  EXPECT_EQ(statusOf("QOV" + std::string(80, 'x') + std::string(8, 't')), IndexStatus::Absent);
  EXPECT_EQ(statusOf("QOVt"), IndexStatus::Absent);
  std::string blob = blobWith(validIndex());
  std::string otherMagic = blob;
  otherMagic[33] ^= 1;
  EXPECT_EQ(statusOf(otherMagic), IndexStatus::Absent);
  std::string cutFoot = blob.substr(0, blob.size() - 9) + blob.substr(blob.size() - 8);
  EXPECT_EQ(statusOf(cutFoot), IndexStatus::Absent);
  TestIndex later = validIndex();
  later.version = PAYLOAD_INDEX_VERSION + 1;
  EXPECT_EQ(statusOf(blobWith(later)), IndexStatus::OtherVersion);
}

TEST(PayloadIndex, VarintsRoundTripAndOverlongOnesAreRefused) {
  for (uint64_t value :
       {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 40, UINT64_MAX}) {
    unsigned char bytes[VARINT_MAX_SIZE];
    size_t length = encodeVarint(bytes, value);
    const unsigned char* cursor = bytes;
    uint64_t read = 0;
    ASSERT_TRUE(decodeVarint(cursor, bytes + length, &read));
    EXPECT_EQ(read, value);
    EXPECT_EQ(cursor, bytes + length);
    cursor = bytes;
    EXPECT_FALSE(decodeVarint(cursor, bytes + length - 1, &read));
  }
  unsigned char tooLong[11];
  for (unsigned char& byte : tooLong) byte = 0xff;
  tooLong[10] = 0;
  const unsigned char* cursor = tooLong;
  uint64_t read = 0;
  EXPECT_FALSE(decodeVarint(cursor, tooLong + 11, &read));
}

}  // namespace

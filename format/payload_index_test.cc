/*
 * Checks which status readPayloadIndex gives for an index that agrees with the manifest and blob
 * around it, and for ones that don't. A test usually takes validIndex(), changes one thing, has
 * blobWith() turn it into bytes and statusOf() read them. An index that is found but contradicts
 * the blob is Damaged; one whose frame or foot isn't recognised is Absent. The compressed frames
 * are filler bytes, so Valid rests on sizes and offsets, not on decoding.
 */
#include "format/payload_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/manifest_builder.h"

namespace {

// An index as a packer would write it, before a test makes it lie.
struct TestIndex {
  uint8_t version = PAYLOAD_INDEX_VERSION;
  uint8_t flags = PAYLOAD_INDEX_ORDER_FREE;
  std::vector<IndexFrame> frames;
  std::vector<ManifestTestEntry> entries;
  // Both changes go into the counts in the index head alone, not the data: -1 on three entries
  // writes 2.
  int64_t frameCountChange = 0;
  int64_t entryCountChange = 0;
  uint64_t streamLength = 0;
  // When false, 62 filler bytes take the manifest's place, so the offsets after it still hold.
  bool manifest = true;
  std::string afterManifest;  // more metadata frames before the first frame
};

constexpr uint64_t FIRST_FRAME = 3 + 62;  // after the magic and the manifest

// "run" (23 bytes of record), "d/x" (113, content from offset 13), the link
// "d/l" (7) and the end marker: 144 bytes in three frames, the last two
// starting inside the content of "d/x". Manifest entries take 14 bytes.
TestIndex validIndex() {
  TestIndex index;
  index.entries = {
      {ENTRY_FLAG_EXECUTABLE, "run", 10}, {0, "d/x", 100}, {ENTRY_FLAG_SYMLINK, "d/l", 1}};
  // Frame 1 starts at decoded byte 40: less 23 for "run" and 13 for the head of "d/x", that is
  // content offset 4. Frame 2 starts at 90, hence 90 - 36 = 54, and ends at 144. Entry 1 begins 14
  // bytes into the manifest.
  index.frames = {{FIRST_FRAME, 10, 40, 0, 0, 0},
                  {FIRST_FRAME + 10, 10, 50, 1, 14, 4},
                  {FIRST_FRAME + 20, 10, 54, 1, 14, 54}};
  index.streamLength = 144;
  return index;
}

// The 30 bytes of frames stay put whatever offsets and sizes the records claim, which is how a
// test makes index and blob disagree.
std::string blobWith(const TestIndex& index) {
  size_t total = SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE +
                 index.frames.size() * INDEX_FRAME_RECORD_SIZE + INDEX_FOOT_SIZE;
  std::string frame(total, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  encodeIndexHead(out, static_cast<uint32_t>(total - SKIPPABLE_HEADER_SIZE), index.flags,
                  static_cast<uint32_t>(index.frames.size() + index.frameCountChange),
                  static_cast<uint32_t>(index.entries.size() + index.entryCountChange),
                  index.streamLength);
  // Overwritten after encoding, because encodeIndexHead is given no version to write.
  out[SKIPPABLE_HEADER_SIZE + 4] = index.version;
  size_t at = SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE;
  for (const IndexFrame& record : index.frames) {
    encodeIndexFrameRecord(out + at, record);
    at += INDEX_FRAME_RECORD_SIZE;
  }
  encodeIndexFoot(out + total - INDEX_FOOT_SIZE, static_cast<uint32_t>(total));
  std::string manifest = index.manifest ? manifestFrameOf(index.entries) : std::string(62, 'm');
  return "QOV" + manifest + index.afterManifest + std::string(30, 'f') + frame +
         std::string(8, 't');
}

// Without an index argument the result goes into a local and is dropped, so a temporary blob will
// do.
IndexStatus statusOf(const std::string& blob, PayloadIndex* index = nullptr) {
  PayloadIndex ignored;
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  StoredManifestOf manifest{bytes + PAYLOAD_MAGIC_SIZE, blob.size() - PAYLOAD_MAGIC_SIZE};
  return readPayloadIndex(bytes, blob.size(), manifest, index != nullptr ? index : &ignored);
}

TEST(PayloadIndex, AValidIndexGivesItsFramesAndEntriesBack) {
  // The index points into the blob, which must outlive it.
  const std::string blob = blobWith(validIndex());
  PayloadIndex index;
  ASSERT_EQ(statusOf(blob, &index), IndexStatus::Valid);
  EXPECT_EQ(index.frameCount, 3u);
  EXPECT_EQ(index.entryCount, 3u);
  EXPECT_EQ(index.indexOffset, FIRST_FRAME + 30);
  IndexFrame last = indexFrameAt(index, 2);
  EXPECT_EQ(last.contentOffset, 54u);
  ManifestCursor cursor = manifestFrom(index, last);
  ManifestEntry entry;
  ASSERT_TRUE(nextManifestEntry(&cursor, &entry));
  EXPECT_EQ(std::string(entry.name, entry.nameLength), "d/x");
  ASSERT_TRUE(nextManifestEntry(&cursor, &entry));
  EXPECT_EQ(std::string(entry.name, entry.nameLength), "d/l");
  EXPECT_EQ(entry.flags, ENTRY_FLAG_SYMLINK);
  EXPECT_FALSE(nextManifestEntry(&cursor, &entry));
}

// A metadata frame of 12 bytes of content.
std::string metadataFrame() {
  std::string frame(SKIPPABLE_HEADER_SIZE + 12, 'z');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeLittleEndian32(out, ENTRY_METADATA_FRAME_MAGIC);
  storeLittleEndian32(out + 4, 12);
  return frame;
}

TEST(PayloadIndex, TheFirstFrameFollowsEveryMetadataFrameAfterTheManifest) {
  TestIndex index = validIndex();
  index.afterManifest = metadataFrame() + metadataFrame();
  // Two metadata frames of 8 + 12 bytes push the first frame from 65 to 105. The lie below claims
  // 85, where the second metadata frame begins.
  for (IndexFrame& frame : index.frames) frame.compressedOffset += index.afterManifest.size();
  EXPECT_EQ(statusOf(blobWith(index)), IndexStatus::Valid);
  // A first frame that points at the metadata instead is a lie.
  index.frames[0].compressedOffset = FIRST_FRAME + metadataFrame().size();
  EXPECT_EQ(statusOf(blobWith(index)), IndexStatus::Damaged);
}

TEST(PayloadIndex, AnIndexThatLiesIsDamaged) {
  struct Lie {
    const char* what;
    std::function<void(TestIndex&)> change;
  };
  const Lie lies[] = {
      {"offset with a gap", [](TestIndex& i) { i.frames[1].compressedOffset += 1; }},
      {"first frame not after the manifest",
       [](TestIndex& i) { i.frames[0].compressedOffset = FIRST_FRAME - 1; }},
      {"frames end before the index", [](TestIndex& i) { i.frames[2].compressedSize -= 1; }},
      {"empty frame", [](TestIndex& i) { i.frames[1].decodedSize = 0; }},
      {"decoded sizes shifted",
       [](TestIndex& i) {
         // The sum stays 144, but frame 1 now starts at content offset 5 while its record says 4.
         i.frames[0].decodedSize += 1;
         i.frames[1].decodedSize -= 1;
       }},
      {"stream longer than the records", [](TestIndex& i) { i.streamLength += 1; }},
      {"wrong entry", [](TestIndex& i) { i.frames[1].firstEntry = 0; }},
      {"wrong content offset", [](TestIndex& i) { i.frames[2].contentOffset = 53; }},
      {"wrong manifest offset", [](TestIndex& i) { i.frames[2].manifestOffset = 0; }},
      {"frame starting inside a header",
       [](TestIndex& i) {
         // Frame 1 would start at byte 30, inside the head of "d/x", which spans 23 to 35. The sum
         // stays 144.
         i.frames[0].decodedSize = 30;
         i.frames[1].decodedSize = 60;
         i.frames[1].contentOffset = 0;
       }},
      {"frame starting inside a link",
       [](TestIndex& i) {
         // Frame 2 now ends at 138, 2 bytes into the link record that starts at 136, and the added
         // frame begins there. Compressed and decoded sums are unchanged.
         i.frames[2] = {FIRST_FRAME + 20, 5, 48, 1, 14, 54};
         i.frames.push_back({FIRST_FRAME + 25, 5, 6, 2, 28, 1});
       }},
      {"name with a NUL", [](TestIndex& i) { i.entries[1].name = std::string("d\0x", 3); }},
      {"link without target", [](TestIndex& i) { i.entries[2].size = 0; }},
      {"other entry count than the manifest", [](TestIndex& i) { i.entryCountChange = -1; }},
      {"no manifest", [](TestIndex& i) { i.manifest = false; }},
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
  otherMagic[FIRST_FRAME + 30] ^= 1;
  EXPECT_EQ(statusOf(otherMagic), IndexStatus::Absent);
  // Drops the foot's last byte, just before the 8-byte tail, so the rest of the index sits one
  // byte nearer the end.
  std::string cutFoot = blob.substr(0, blob.size() - 9) + blob.substr(blob.size() - 8);
  EXPECT_EQ(statusOf(cutFoot), IndexStatus::Absent);
  TestIndex later = validIndex();
  later.version = PAYLOAD_INDEX_VERSION + 1;
  EXPECT_EQ(statusOf(blobWith(later)), IndexStatus::OtherVersion);
}

}  // namespace

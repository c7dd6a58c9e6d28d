/*
 * Checks the interpreter fill frame both ways, by building payloads in memory with the store
 * functions and reading them back. A TestPayload describes entries, loader and records;
 * afterMagicOf turns it into manifest, fill frame and 20 filler bytes, which the finders then
 * parse. Tests of bad input start from validPayload and change one thing, either in the
 * description before encoding or in the encoded bytes. The first kind still gives a readable frame
 * that contradicts the manifest, the second a frame the finder itself rejects.
 */
#include "format/interpreter_fill.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/manifest_builder.h"

namespace {

// Nothing here is checked on encoding: records go out in the order given, so a test can describe a
// payload that readers must refuse.
struct TestPayload {
  std::vector<ManifestTestEntry> entries;
  std::string loader;
  std::vector<InterpreterFillRecord> records;
};

// "bin/app" (a 9000-byte executable with one field), a link, the loader and
// "bin/tool" (another filled executable).
TestPayload validPayload() {
  TestPayload payload;
  payload.entries = {{ENTRY_FLAG_EXECUTABLE, "bin/app", 9000},
                     {ENTRY_FLAG_SYMLINK, "bin/link", 3},
                     {ENTRY_FLAG_EXECUTABLE, ".zolvar-libs/ld-linux-x86-64.so.2", 200000},
                     {ENTRY_FLAG_EXECUTABLE, "bin/tool", 4700}};
  payload.loader = ".zolvar-libs/ld-linux-x86-64.so.2";
  // Entry 3 is a tight fit: 600 + 4096 = 4696 of its 4700 bytes, so a slightly larger offset
  // already runs past the end.
  payload.records = {{0, 680, INTERPRETER_FIELD_SIZE}, {3, 600, INTERPRETER_FIELD_SIZE}};
  return payload;
}

std::string fillFrameOf(const TestPayload& payload) {
  std::string frame(interpreterFillFrameSize(payload.loader.size(),
                                             static_cast<uint32_t>(payload.records.size())),
                    '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeInterpreterFillHead(out, payload.loader.data(), payload.loader.size(),
                           static_cast<uint32_t>(payload.records.size()));
  // The size of a frame with no records is also the offset of the first record: 8 + 7 + 33 + 4 =
  // 52 for the 33-byte loader name of validPayload.
  size_t at = interpreterFillFrameSize(payload.loader.size(), 0);
  for (const InterpreterFillRecord& record : payload.records) {
    storeInterpreterFillRecord(out + at, record);
    at += INTERPRETER_FILL_RECORD_SIZE;
  }
  return frame;
}

// The pointer lasts only as long as the string, and a filled cursor points into the same bytes, so
// callers keep the blob in a named variable.
const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The bytes after the payload's magic: the manifest, the fill, a data frame.
std::string afterMagicOf(const TestPayload& payload) {
  return manifestFrameOf(payload.entries) + fillFrameOf(payload) + std::string(20, 'd');
}

TEST(InterpreterFill, WhatIsStoredIsFoundAfterTheManifest) {
  const std::string blob = afterMagicOf(validPayload());
  InterpreterFillCursor fill;
  ASSERT_EQ(findInterpreterFill(bytes(blob), blob.size(), &fill), InterpreterFillStatus::Valid);
  EXPECT_EQ(std::string(fill.loaderName, fill.loaderNameLength),
            ".zolvar-libs/ld-linux-x86-64.so.2");
  EXPECT_EQ(fill.recordCount, 2u);
  EXPECT_EQ(static_cast<size_t>(fill.frameEnd - bytes(blob)), blob.size() - 20);
  EXPECT_EQ(metadataFramesLength(bytes(blob), blob.size()), blob.size() - 20);
  // Reading moves a cursor on. The match below needs fill at its first record: a used-up cursor
  // would pass with no record compared.
  InterpreterFillCursor copy = fill;
  InterpreterFillRecord record;
  ASSERT_TRUE(nextInterpreterFillRecord(&copy, &record));
  EXPECT_EQ(record.entryIndex, 0u);
  EXPECT_EQ(record.offset, 680u);
  EXPECT_EQ(record.fieldSize, INTERPRETER_FIELD_SIZE);
  ASSERT_TRUE(nextInterpreterFillRecord(&copy, &record));
  EXPECT_EQ(record.entryIndex, 3u);
  EXPECT_FALSE(nextInterpreterFillRecord(&copy, &record));

  ManifestCursor manifest;
  ASSERT_TRUE(findStoredManifest(bytes(blob), blob.size(), &manifest));
  EXPECT_TRUE(interpreterFillMatchesManifest(fill, manifest));
  EXPECT_EQ(findMatchingInterpreterFill(bytes(blob), blob.size(), &fill,
                                        StoredManifestOf{bytes(blob), blob.size()}),
            InterpreterFillStatus::Valid);
}

TEST(InterpreterFill, APayloadWithoutTheFrameHasNothingToFill) {
  TestPayload payload = validPayload();
  const std::string plain = manifestFrameOf(payload.entries) + std::string(20, 'd');
  InterpreterFillCursor fill;
  EXPECT_EQ(findInterpreterFill(bytes(plain), plain.size(), &fill), InterpreterFillStatus::Absent);
  const std::string noManifest = fillFrameOf(payload);
  EXPECT_EQ(findInterpreterFill(bytes(noManifest), noManifest.size(), &fill),
            InterpreterFillStatus::Absent);
  // Only the tag's first byte changes. The tag is compared before any length or version, so a
  // foreign tag means Absent, not Damaged.
  std::string otherTag = afterMagicOf(payload);
  otherTag[manifestFrameOf(payload.entries).size() + SKIPPABLE_HEADER_SIZE] = 'Y';
  EXPECT_EQ(findInterpreterFill(bytes(otherTag), otherTag.size(), &fill),
            InterpreterFillStatus::Absent);
}

// The length sits at 13: 8 bytes of frame header, 4 of tag, 1 of version. The name and the content
// length stay as they were, so the frame contradicts itself.
void storeNameLength(std::string& blob, size_t frameAt, uint16_t length) {
  storeLittleEndian16(reinterpret_cast<unsigned char*>(blob.data()) + frameAt + 13, length);
}

TEST(InterpreterFill, AFrameThatCannotBeReadIsDamaged) {
  const TestPayload payload = validPayload();
  const size_t at = manifestFrameOf(payload.entries).size();
  struct Damage {
    const char* what;
    std::function<void(std::string&)> change;
  };
  // Cutting 21 bytes removes the 20 filler bytes and the last byte of the fill. The raised count
  // claims 3 records, 48 bytes, where 32 are left. A name length of 900 is below ENTRY_STRING_MAX,
  // so it is the content length of 76 that refuses it.
  const Damage damages[] = {
      {"other version", [&](std::string& b) { b[at + SKIPPABLE_HEADER_SIZE + 4] = 2; }},
      {"content beyond the blob", [&](std::string& b) { b.resize(b.size() - 21); }},
      {"count above the records", [&](std::string& b) { b[at + 8 + 7 + payload.loader.size()]++; }},
      {"empty loader name", [&](std::string& b) { storeNameLength(b, at, 0); }},
      {"loader name past the content", [&](std::string& b) { storeNameLength(b, at, 900); }},
      {"NUL in the loader name", [&](std::string& b) { b[at + 16] = '\0'; }},
  };
  for (const Damage& damage : damages) {
    std::string blob = afterMagicOf(payload);
    damage.change(blob);
    InterpreterFillCursor fill;
    EXPECT_EQ(findInterpreterFill(bytes(blob), blob.size(), &fill), InterpreterFillStatus::Damaged)
        << damage.what;
  }
}

TEST(InterpreterFill, RecordsThatDisagreeWithTheManifestAreRefused) {
  struct Lie {
    const char* what;
    std::function<void(TestPayload&)> change;
  };
  // Offset 700 fails because 4700 - 700 leaves 4000 bytes for a 4096-byte field. UINT64_MAX - 10
  // plus 4096 would wrap to 4085 and seem to fit, so the offset must be compared with the size on
  // its own. Swapped or repeated records fail on reading the second one, whose index is below the
  // least allowed.
  const Lie lies[] = {
      {"a link", [](TestPayload& p) { p.records[0].entryIndex = 1; }},
      {"no such entry", [](TestPayload& p) { p.records[1].entryIndex = 4; }},
      {"field past the file's end", [](TestPayload& p) { p.records[1].offset = 700; }},
      {"offset past the file's end", [](TestPayload& p) { p.records[1].offset = UINT64_MAX - 10; }},
      {"out of order", [](TestPayload& p) { std::swap(p.records[0], p.records[1]); }},
      {"twice the same entry", [](TestPayload& p) { p.records[1] = p.records[0]; }},
      {"field of one byte", [](TestPayload& p) { p.records[0].fieldSize = 1; }},
      {"loader not in the manifest", [](TestPayload& p) { p.loader = "ld.so"; }},
      {"loader a link", [](TestPayload& p) { p.loader = "bin/link"; }},
  };
  for (const Lie& lie : lies) {
    TestPayload payload = validPayload();
    lie.change(payload);
    const std::string blob = afterMagicOf(payload);
    InterpreterFillCursor fill;
    ManifestCursor manifest;
    // Finding the frame does not read its records, so each lie is still Valid here and only the
    // comparison with the manifest exposes it.
    ASSERT_EQ(findInterpreterFill(bytes(blob), blob.size(), &fill), InterpreterFillStatus::Valid)
        << lie.what;
    ASSERT_TRUE(findStoredManifest(bytes(blob), blob.size(), &manifest));
    EXPECT_FALSE(interpreterFillMatchesManifest(fill, manifest)) << lie.what;
    EXPECT_EQ(findMatchingInterpreterFill(bytes(blob), blob.size(), &fill,
                                          StoredManifestOf{bytes(blob), blob.size()}),
              InterpreterFillStatus::Damaged)
        << lie.what;
  }
}

TEST(InterpreterFill, APathFitsWithItsSlashAndNulInTheSmallestField) {
  TestPayload payload = validPayload();
  payload.records[1].fieldSize = 100;
  const std::string blob = afterMagicOf(payload);
  InterpreterFillCursor fill;
  ASSERT_EQ(findInterpreterFill(bytes(blob), blob.size(), &fill), InterpreterFillStatus::Valid);
  EXPECT_EQ(smallestInterpreterField(fill), 100u);
  // With the 33-byte loader name this leaves 65: 65 + 1 + 33 + 1 is exactly 100, and one more byte
  // no longer fits.
  const size_t room = 100 - 1 - payload.loader.size() - 1;
  EXPECT_TRUE(interpreterPathFits(std::string(room, 'd').c_str(), fill));
  EXPECT_FALSE(interpreterPathFits(std::string(room + 1, 'd').c_str(), fill));
}

TEST(InterpreterFill, APlaceholderFillsItsFieldWithNulAfterIt) {
  unsigned char field[64];
  // Filled with a non-zero byte first, so that the NUL at the end can only come from the call.
  memset(field, 'x', sizeof field);
  storeInterpreterPlaceholder(field, sizeof field);
  EXPECT_STREQ(reinterpret_cast<const char*>(field), INTERPRETER_PLACEHOLDER);
  EXPECT_EQ(field[sizeof field - 1], 0);
  // Shorter than the 31-byte placeholder, which is cut to 7 bytes to keep room for the NUL.
  unsigned char small[8];
  storeInterpreterPlaceholder(small, sizeof small);
  EXPECT_EQ(small[7], 0);
  EXPECT_EQ(strlen(reinterpret_cast<const char*>(small)), 7u);
}

}  // namespace

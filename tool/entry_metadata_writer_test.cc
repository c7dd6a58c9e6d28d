/*
 * Checks the manifest writer by reading its frames back through PayloadManifest and the entry
 * cursor, and checks where the time clamp comes from. A shared two-entry plan, one executable and
 * one symlink, covers the differing rules for flags, sizes and times. The compressed and stored
 * forms both go through the same read-back helper.
 */
#include "tool/entry_metadata_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "tool/manifest_reader.h"

namespace {

// The program's time lies past the clamp used below and has nonzero nanoseconds, so clamping must
// change both fields. The link sets no size or time of its own.
PackPlan twoEntries() {
  PackPlan plan;
  PackEntry program;
  program.name = "bin/app";
  program.executable = true;
  program.size = 70000;
  program.modifiedSeconds = 2000000000;
  program.modifiedNanoseconds = 42;
  PackEntry link;
  link.name = "lib/libx.so";
  link.isLink = true;
  link.linkTarget = "libx.so.1";
  plan.entries = {program, link};
  return plan;
}

// The entries point into the manifest, which must outlive them.
std::vector<ManifestEntry> readBack(const PayloadManifest& manifest, bool* withTimes) {
  EXPECT_TRUE(manifest.present());
  ManifestCursor cursor = manifest.cursor();
  *withTimes = cursor.withTimes;
  std::vector<ManifestEntry> entries;
  ManifestEntry entry;
  while (nextManifestEntry(&cursor, &entry)) entries.push_back(entry);
  // Zero left shows that the loop ended because the declared count was used up, not because the
  // bytes ran out.
  EXPECT_EQ(cursor.entriesLeft, 0u);
  return entries;
}

TEST(Manifest, RecordsKindSizeAndClampedTimesInStreamOrder) {
  MetadataOptions options;
  options.keepTimes = true;
  options.clampSeconds = 1500000000;
  std::vector<unsigned char> frame = manifestFrame(twoEntries(), options);
  EXPECT_EQ(loadLittleEndian32(frame.data()), ENTRY_METADATA_FRAME_MAGIC);
  // The length field at byte 4 counts what follows the skippable header, not the header itself.
  EXPECT_EQ(loadLittleEndian32(frame.data() + 4), frame.size() - SKIPPABLE_HEADER_SIZE);
  bool withTimes = false;
  PayloadManifest manifest(frame, "blob");
  EXPECT_EQ(manifest.version(), MANIFEST_VERSION);
  std::vector<ManifestEntry> entries = readBack(manifest, &withTimes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(withTimes);
  EXPECT_EQ(std::string(entries[0].name, entries[0].nameLength), "bin/app");
  EXPECT_EQ(entries[0].flags, ENTRY_FLAG_EXECUTABLE);
  EXPECT_EQ(entries[0].size, 70000u);
  EXPECT_EQ(entries[0].seconds, 1500000000);
  EXPECT_EQ(entries[0].nanoseconds, 0u);
  EXPECT_EQ(entries[1].flags, ENTRY_FLAG_SYMLINK);
  // The length of "libx.so.1", taken from the link's target.
  EXPECT_EQ(entries[1].size, 9u);
  // Links carry no time, even in a manifest that keeps times.
  EXPECT_EQ(entries[1].seconds, 0);
}

TEST(Manifest, WithoutKeptTimesHoldsNoTimeAndCutFramesAreRefused) {
  MetadataOptions stored;
  stored.stored = true;
  // Default options give the compressed form, the second set the stored one.
  for (const MetadataOptions& options : {MetadataOptions{}, stored}) {
    std::vector<unsigned char> frame = manifestFrame(twoEntries(), options);
    // Starts out true so that the later check proves readBack changed it.
    bool withTimes = true;
    PayloadManifest manifest(frame, "blob");
    EXPECT_EQ(readBack(manifest, &withTimes).size(), 2u);
    EXPECT_FALSE(withTimes);
    // One missing byte leaves the recorded length larger than the data, which the constructor must
    // refuse.
    std::vector<unsigned char> cut(frame.begin(), frame.end() - 1);
    EXPECT_THROW(PayloadManifest(cut, "blob"), ToolError);
  }
  std::vector<unsigned char> frame = manifestFrame(twoEntries(), stored);
  ManifestCursor cursor{};
  // An entry count larger than what the frame holds stops at its end.
  storeLittleEndian32(frame.data() + SKIPPABLE_HEADER_SIZE + 8, 3);
  PayloadManifest overCounted(frame, "blob");
  ASSERT_TRUE(overCounted(&cursor));
  ManifestEntry entry;
  int read = 0;
  while (nextManifestEntry(&cursor, &entry)) ++read;
  EXPECT_EQ(read, 2);
  // The header claims 3 entries and 2 can be read, so one remains in the count.
  EXPECT_EQ(cursor.entriesLeft, 1u);
}

// The steps depend on each other through the process environment: the variable stays set until
// unsetenv, which also keeps it from reaching later tests.
TEST(Manifest, ClampComesFromMtimeThenSourceDateEpoch) {
  setenv("SOURCE_DATE_EPOCH", "1234", 1);
  EXPECT_EQ(timeClamp(""), 1234);
  // The variable is still 1234 here, so 99 shows that the option wins.
  EXPECT_EQ(timeClamp("99"), 99);
  setenv("SOURCE_DATE_EPOCH", "soon", 1);
  EXPECT_THROW(timeClamp(""), ToolError);
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(timeClamp(""), std::nullopt);
  EXPECT_THROW(timeClamp("1.5"), ToolError);
}

}  // namespace

#include "format/code_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/manifest_builder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Code-like bytes: many calls, operands that reach near and far, and E8
// bytes inside other instructions' operands.
Bytes codeLikeBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    unsigned char value = static_cast<unsigned char>(seed >> 16);
    switch ((seed >> 8) % 7) {
      case 0:
        value = 0xE8;
        break;
      case 1:
        value = (seed >> 4) % 2 == 0 ? 0x00 : 0xFF;
        break;
      case 2:
        value = 0x94;  // an AArch64 BL's top byte
        break;
    }
    bytes[i] = value;
  }
  return bytes;
}

// The reverse conversion fed the segment in pieces, as a launcher's window
// fills: each call resumes where the one before stopped.
Bytes convertedBackInPieces(Bytes bytes, unsigned char method, uint64_t position, size_t piece) {
  size_t done = 0;
  for (size_t have = 0; have < bytes.size();) {
    have = std::min(bytes.size(), have + piece);
    done += convertCodeSegment(method, false, bytes.data() + done, have - done, position + done,
                               have == bytes.size());
  }
  EXPECT_EQ(done, bytes.size());
  return bytes;
}

TEST(CodeFilter, RoundTripsWholeAndInPiecesOfAnySize) {
  for (unsigned char method : {CODE_FILTER_X86_CALLS, CODE_FILTER_AARCH64_CALLS}) {
    for (uint64_t position : {0ull, 3ull, 1ull << 24, (1ull << 32) + 7}) {
      const Bytes original = codeLikeBytes(5000, static_cast<uint32_t>(position) + method);
      Bytes stored = original;
      convertCodeSegment(method, true, stored.data(), stored.size(), position, true);
      EXPECT_NE(stored, original);
      for (size_t piece : {1u, 3u, 4u, 5u, 64u, 5000u}) {
        EXPECT_EQ(convertedBackInPieces(stored, method, position, piece), original)
            << "method " << int(method) << " position " << position << " piece " << piece;
      }
    }
  }
}

TEST(CodeFilter, CallsBecomeTheSameBytesWhereverTheyAre) {
  // Two calls to one target at 0x1000, from 0x10 and from 0x200.
  Bytes code(0x300, 0x90);
  auto call = [&](size_t at, uint32_t target) {
    code[at] = 0xE8;
    storeLittleEndian32(code.data() + at + 1, target - static_cast<uint32_t>(at + 5));
  };
  call(0x10, 0x1000);
  call(0x200, 0x1000);
  convertCodeSegment(CODE_FILTER_X86_CALLS, true, code.data(), code.size(), 0, true);
  EXPECT_EQ(loadLittleEndian32(code.data() + 0x11), 0x1000u);
  EXPECT_EQ(loadLittleEndian32(code.data() + 0x201), 0x1000u);
}

TEST(CodeFilter, AnOpcodeInsideAnotherOperandDecidesTheSameBothWays) {
  // mov edi, 0x0268E870 holds an E8 whose operand test reads the first
  // byte of the call right after it.
  const Bytes original = {0xBF, 0x70, 0xE8, 0x68, 0x02, 0xE8, 0x56, 0xD5, 0xE6, 0xFF, 0x90, 0x90};
  Bytes stored = original;
  convertCodeSegment(CODE_FILTER_X86_CALLS, true, stored.data(), stored.size(), 0xA47B9A, true);
  convertCodeSegment(CODE_FILTER_X86_CALLS, false, stored.data(), stored.size(), 0xA47B9A, true);
  EXPECT_EQ(stored, original);
}

TEST(CodeFilter, NoCallAcrossASegmentsEndIsConverted) {
  for (unsigned char method : {CODE_FILTER_X86_CALLS, CODE_FILTER_AARCH64_CALLS}) {
    // A call whose last operand byte is the segment's first byte past it.
    Bytes code = {0x90, 0x90, 0x90, 0xE8, 0x10, 0x00, 0x00, 0x00};
    if (method == CODE_FILTER_AARCH64_CALLS) code = {0, 0, 0, 0, 0, 0x00, 0x00, 0x94};
    const Bytes original = code;
    size_t done = convertCodeSegment(method, true, code.data(), 7, 0, true);
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(code, original);
    // An incomplete segment stops before it, to resume with more bytes.
    EXPECT_LE(convertCodeSegment(method, false, code.data(), 7, 0, false), 4u);
  }
}

std::string filterFrameOf(const std::vector<CodeFilterRange>& ranges) {
  std::string frame(codeFilterFrameSize(static_cast<uint32_t>(ranges.size())), '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeCodeFilterHead(out, static_cast<uint32_t>(ranges.size()));
  for (size_t i = 0; i < ranges.size(); ++i) {
    storeCodeFilterRange(out + codeFilterFrameSize(static_cast<uint32_t>(i)), ranges[i]);
  }
  return frame;
}

// The payload after its magic: manifest, filter frame.
bool filterMatches(const std::vector<CodeFilterRange>& ranges, std::string* frameEdit = nullptr) {
  std::string frame = filterFrameOf(ranges);
  if (frameEdit != nullptr) frame = *frameEdit;
  std::string payload = manifestFrameOf({{ENTRY_FLAG_EXECUTABLE, "bin/app", 9000},
                                         {ENTRY_FLAG_SYMLINK, "bin/link", 3},
                                         {0, "lib/libc.so.6", 20000}}) +
                        frame;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  CodeFilterCursor filter;
  ManifestCursor manifest;
  return findCodeFilter(bytes, payload.size(), &filter) == CodeFilterStatus::Valid &&
         findStoredManifest(bytes, payload.size(), &manifest) &&
         codeFilterMatchesManifest(filter, manifest);
}

TEST(CodeFilterFrame, IsReadOnlyWhenItFitsTheManifest) {
  const CodeFilterRange app{0, CODE_FILTER_X86_CALLS, 100, 8900};
  const CodeFilterRange libc{2, CODE_FILTER_AARCH64_CALLS, 0, 20000};
  EXPECT_TRUE(filterMatches({app, libc}));
  EXPECT_TRUE(
      filterMatches({{0, CODE_FILTER_X86_CALLS, 0, 10}, {0, CODE_FILTER_X86_CALLS, 10, 5}}));
  const std::vector<std::vector<CodeFilterRange>> refused = {
      {{0, CODE_FILTER_X86_CALLS, 100, 8901}},                                // past the file's end
      {{1, CODE_FILTER_X86_CALLS, 0, 1}},                                     // a link
      {{3, CODE_FILTER_X86_CALLS, 0, 1}},                                     // no such entry
      {libc, app},                                                            // out of order
      {{0, CODE_FILTER_X86_CALLS, 0, 10}, {0, CODE_FILTER_X86_CALLS, 9, 5}},  // overlapping
      {{0, 3, 0, 10}},                                                        // an unknown method
      {{0, CODE_FILTER_X86_CALLS, 10, 0}},                                    // empty
  };
  for (const auto& ranges : refused) EXPECT_FALSE(filterMatches(ranges));
}

TEST(CodeFilterFrame, OfAnotherVersionOrCutShortIsDamaged) {
  std::string frame = filterFrameOf({{0, CODE_FILTER_X86_CALLS, 100, 8900}});
  std::string otherVersion = frame;
  otherVersion[SKIPPABLE_HEADER_SIZE + 4] = CODE_FILTER_VERSION + 1;
  EXPECT_FALSE(filterMatches({}, &otherVersion));
  std::string cut = frame;
  storeLittleEndian32(reinterpret_cast<unsigned char*>(cut.data()) + SKIPPABLE_HEADER_SIZE + 8, 2);
  EXPECT_FALSE(filterMatches({}, &cut));
}

}  // namespace

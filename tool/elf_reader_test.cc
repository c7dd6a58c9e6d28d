/*
 * Exercises the section lookup on ELF images built in memory, and once on the running test program
 * itself. The fixture writes an image to a scratch file, opens it and calls findElfSection; find
 * returns the region, while failure returns the error text so that tests can compare messages.
 * Damaged images are made by copying a good one and overwriting single header fields at their
 * fixed ELF64 offsets.
 */
#include "tool/elf_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tests/support/elf_builder.h"
#include "tests/support/scratch_dir.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace zolvar::test {
namespace {

// The order matters: tests take the payload's position from offsets[2] and patch it through
// section header 3, since ELF reserves header 0. The decoy comes first, so a comparison by prefix
// alone would return it.
const std::vector<SectionSpec> TYPICAL_SECTIONS = {
    {".text", ELF_SECTION_PROGBITS, std::string(100, '\x90')},
    {".zolvar.payloadX", ELF_SECTION_PROGBITS, "decoy"},
    {".zolvar.payload", ELF_SECTION_PROGBITS, "QOV-payload-bytes"},
    {".bss", ELF_SECTION_NOBITS, std::string(4096, '\0')},
};

class ElfReaderTest : public ::testing::Test {
 protected:
  FileRegion find(const std::string& bytes, const std::string& name = PAYLOAD_SECTION_NAME) {
    std::string path = scratch / "file";
    writeFile(path, bytes);
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    return findElfSection(fd.get(), path, name);
  }

  // Only ToolError is turned into text; another exception type escapes and fails the test. The
  // text "no failure" stands for a successful lookup.
  std::string failure(const std::string& bytes, const std::string& name = PAYLOAD_SECTION_NAME) {
    try {
      find(bytes, name);
    } catch (const ToolError& error) {
      return error.what();
    }
    return "no failure";
  }

  ScratchDir scratch;
};

TEST_F(ElfReaderTest, FindsTheSectionByItsExactName) {
  BuiltElf elf = buildElf(TYPICAL_SECTIONS);
  FileRegion region = find(elf.bytes);
  EXPECT_EQ(region.offset, elf.offsets[2]);
  // "QOV-payload-bytes" has 17 characters; the decoy would give 5.
  EXPECT_EQ(region.size, 17u);
  EXPECT_EQ(elf.bytes.substr(region.offset, region.size), "QOV-payload-bytes");
}

TEST_F(ElfReaderTest, ReadsSectionCountAndNameTableIndexFromSectionZeroWhenExtended) {
  BuiltElf elf = buildElf(TYPICAL_SECTIONS, /*extendedCount=*/true);
  EXPECT_EQ(find(elf.bytes).offset, elf.offsets[2]);
}

TEST_F(ElfReaderTest, ReportsWhyASectionCannotBeHad) {
  // The same path that find() writes to, needed for the message prefix check below.
  std::string path = scratch / "file";
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  BuiltElf typical = buildElf(TYPICAL_SECTIONS);
  std::string thirtyTwoBit = typical.bytes;
  // Byte 4 is the ELF class, where 1 means 32-bit; byte 5, patched next, is the byte order, where
  // 2 means big-endian.
  thirtyTwoBit[4] = 1;
  std::string bigEndian = typical.bytes;
  bigEndian[5] = 2;
  std::string noSectionTable = typical.bytes;
  put64(noSectionTable, 0x28, 0);
  std::string payloadPastEnd = typical.bytes;
  // Byte 32 of a section header is its size. A section as large as the whole file cannot fit
  // behind its own nonzero offset.
  put64(payloadPastEnd, typical.headerTableOffset + 3 * 64 + 32, typical.bytes.size());
  std::string payloadSizeOverflows = typical.bytes;
  // Added to an offset of 5, this size would wrap to 0 and seem to fit; holds() subtracts instead
  // and so refuses it.
  put64(payloadSizeOverflows, typical.headerTableOffset + 3 * 64 + 32, UINT64_MAX - 4);
  std::string tableOffsetHuge = typical.bytes;
  put64(tableOffsetHuge, 0x28, UINT64_MAX - 10);
  std::string nameTableIndexInvalid = typical.bytes;
  // 99 is beyond the headers present but is not the 0xffff marker, so it reaches the index check
  // in findElfSection unchanged.
  put16(nameTableIndexInvalid, 0x3e, 99);
  std::string nameOffsetOutside = typical.bytes;
  // An unreadable name counts as no match rather than as damage, hence the "no section" message
  // expected for this case.
  put32(nameOffsetOutside, typical.headerTableOffset + 3 * 64, 0x7fffffff);

  const Case cases[] = {
      {"no such section", buildElf({{".text", ELF_SECTION_PROGBITS, "x"}}).bytes,
       "no .zolvar.payload section"},
      {"section without file contents",
       buildElf({{".zolvar.payload", ELF_SECTION_NOBITS, "QOV"}}).bytes, "has no contents"},
      {"32-bit", thirtyTwoBit, "not a 64-bit little-endian ELF file"},
      {"big-endian", bigEndian, "not a 64-bit little-endian ELF file"},
      {"no section headers", noSectionTable, "no section headers"},
      {"section past the end", payloadPastEnd, "cut short"},
      {"section size overflowing", payloadSizeOverflows, "cut short"},
      {"section table offset past the end", tableOffsetHuge, "cut short"},
      {"name table index invalid", nameTableIndexInvalid, "invalid"},
      {"name offset outside the name table", nameOffsetOutside, "no .zolvar.payload section"},
      {"not ELF", "QOV not an ELF file at all, but long enough for a header" + std::string(64, 'x'),
       "not an ELF file"},
  };
  for (const Case& testCase : cases) {
    std::string message = failure(testCase.bytes);
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << testCase.what << ": " << message;
    EXPECT_NE(message.find(testCase.reason), std::string::npos) << testCase.what << ": " << message;
  }
}

TEST_F(ElfReaderTest, EveryTruncationFailsCleanly) {
  BuiltElf elf = buildElf(TYPICAL_SECTIONS);
  // Stops one byte short of the full image, which would succeed. Lengths below 64 fail on the ELF
  // header, longer ones on whichever table or section no longer fits.
  for (size_t length = 0; length < elf.bytes.size(); ++length) {
    std::string message = failure(elf.bytes.substr(0, length));
    EXPECT_NE(message, "no failure") << "cut at " << length;
  }
}

TEST_F(ElfReaderTest, ReadsARealExecutable) {
  std::string path = "/proc/self/exe";
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  ASSERT_GE(fd.get(), 0);
  FileRegion text = findElfSection(fd.get(), path, ".text");
  EXPECT_GT(text.size, 0u);
  EXPECT_THROW(findElfSection(fd.get(), path, PAYLOAD_SECTION_NAME), ToolError);
}

}  // namespace
}  // namespace zolvar::test

#include "tool/elf_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "payload/entry_format.h"
#include "tool/file_util.h"
#include "tool/test_support.h"
#include "tool/tool_error.h"

namespace {

constexpr uint32_t TYPE_PROGBITS = 1;
constexpr uint32_t TYPE_STRTAB = 3;
constexpr uint32_t TYPE_NOBITS = 8;

void put16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void put64(std::string& bytes, size_t at, uint64_t value) {
  writeLittleEndian64(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

struct SectionSpec {
  std::string name;
  uint32_t type;
  std::string contents;
};

struct BuiltElf {
  std::string bytes;
  std::vector<uint64_t> offsets;  // of each given section's contents
  size_t headerTableOffset;
};

// A minimal ELF64 little-endian file: header, section contents, the name
// table, and the section header table last, so that cutting the file
// anywhere damages something the reader needs.
BuiltElf buildElf(const std::vector<SectionSpec>& sections, bool extendedCount = false) {
  BuiltElf elf;
  elf.bytes.assign(64, '\0');
  elf.bytes.replace(0, 4, "\x7f" "ELF");
  elf.bytes[4] = 2;  // 64-bit
  elf.bytes[5] = 1;  // little-endian
  elf.bytes[6] = 1;
  put16(elf.bytes, 0x10, 2);     // executable
  put16(elf.bytes, 0x12, 0x3e);  // x86-64
  put32(elf.bytes, 0x14, 1);
  put16(elf.bytes, 0x34, 64);

  std::string names(1, '\0');
  std::vector<uint32_t> nameOffsets;
  for (const SectionSpec& section : sections) {
    nameOffsets.push_back(static_cast<uint32_t>(names.size()));
    names += section.name + '\0';
    elf.offsets.push_back(elf.bytes.size());
    if (section.type != TYPE_NOBITS) elf.bytes += section.contents;
  }
  uint32_t namesName = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  uint64_t namesOffset = elf.bytes.size();
  elf.bytes += names;
  while (elf.bytes.size() % 8 != 0) elf.bytes += '\0';

  elf.headerTableOffset = elf.bytes.size();
  size_t count = sections.size() + 2;
  std::string table(64 * count, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t at = 64 * (i + 1);
    put32(table, at, nameOffsets[i]);
    put32(table, at + 4, sections[i].type);
    put64(table, at + 24, elf.offsets[i]);
    put64(table, at + 32, sections[i].contents.size());
  }
  size_t namesAt = 64 * (count - 1);
  put32(table, namesAt, namesName);
  put32(table, namesAt + 4, TYPE_STRTAB);
  put64(table, namesAt + 24, namesOffset);
  put64(table, namesAt + 32, names.size());
  elf.bytes += table;

  put64(elf.bytes, 0x28, elf.headerTableOffset);
  put16(elf.bytes, 0x3a, 64);
  if (extendedCount) {
    put16(elf.bytes, 0x3c, 0);
    put16(elf.bytes, 0x3e, 0xffff);
    put64(elf.bytes, elf.headerTableOffset + 32, count);
    put32(elf.bytes, elf.headerTableOffset + 40, static_cast<uint32_t>(count - 1));
  } else {
    put16(elf.bytes, 0x3c, static_cast<uint16_t>(count));
    put16(elf.bytes, 0x3e, static_cast<uint16_t>(count - 1));
  }
  return elf;
}

const std::vector<SectionSpec> TYPICAL_SECTIONS = {
    {".text", TYPE_PROGBITS, std::string(100, '\x90')},
    {".zolvar.payloadX", TYPE_PROGBITS, "decoy"},
    {".zolvar.payload", TYPE_PROGBITS, "QOV-payload-bytes"},
    {".bss", TYPE_NOBITS, std::string(4096, '\0')},
};

class ElfReaderTest : public ::testing::Test {
 protected:
  FileRegion find(const std::string& bytes, const std::string& name = PAYLOAD_SECTION_NAME) {
    std::string path = scratch.at("file");
    writeWholeFile(path, bytes);
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    return findElfSection(fd.get(), path, name);
  }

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
  EXPECT_EQ(region.size, 17u);
  EXPECT_EQ(elf.bytes.substr(region.offset, region.size), "QOV-payload-bytes");
}

TEST_F(ElfReaderTest, ReadsSectionCountAndNameTableIndexFromSectionZeroWhenExtended) {
  BuiltElf elf = buildElf(TYPICAL_SECTIONS, /*extendedCount=*/true);
  EXPECT_EQ(find(elf.bytes).offset, elf.offsets[2]);
}

TEST_F(ElfReaderTest, ReportsWhyASectionCannotBeHad) {
  std::string path = scratch.at("file");
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  BuiltElf typical = buildElf(TYPICAL_SECTIONS);
  std::string thirtyTwoBit = typical.bytes;
  thirtyTwoBit[4] = 1;
  std::string bigEndian = typical.bytes;
  bigEndian[5] = 2;
  std::string noSectionTable = typical.bytes;
  put64(noSectionTable, 0x28, 0);
  std::string payloadPastEnd = typical.bytes;
  put64(payloadPastEnd, typical.headerTableOffset + 3 * 64 + 32, typical.bytes.size());
  std::string payloadSizeOverflows = typical.bytes;
  put64(payloadSizeOverflows, typical.headerTableOffset + 3 * 64 + 32, UINT64_MAX - 4);
  std::string tableOffsetHuge = typical.bytes;
  put64(tableOffsetHuge, 0x28, UINT64_MAX - 10);
  std::string nameTableIndexInvalid = typical.bytes;
  put16(nameTableIndexInvalid, 0x3e, 99);
  std::string nameOffsetOutside = typical.bytes;
  put32(nameOffsetOutside, typical.headerTableOffset + 3 * 64, 0x7fffffff);

  const Case cases[] = {
      {"no such section", buildElf({{".text", TYPE_PROGBITS, "x"}}).bytes,
       "no .zolvar.payload section"},
      {"section without file contents", buildElf({{".zolvar.payload", TYPE_NOBITS, "QOV"}}).bytes,
       "has no contents"},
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
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << testCase.what << ": " << message;
    EXPECT_NE(message.find(testCase.reason), std::string::npos) << testCase.what << ": " << message;
  }
}

TEST_F(ElfReaderTest, EveryTruncationFailsCleanly) {
  BuiltElf elf = buildElf(TYPICAL_SECTIONS);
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

/*
 * Builds small ELF images in memory, patches single header fields and checks which ranges
 * findCodeRanges reports for them. rangesOf writes each image to a scratch file and reduces the
 * result to comparable values.
 */
#include "tool/code_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/elf_builder.h"
#include "tests/support/scratch_dir.h"
#include "tool/elf_reader.h"

namespace zolvar::test {
namespace {

// Leaves out the entry index, which rangesOf checks by itself.
struct Range {
  uint64_t offset;
  uint64_t length;
  unsigned char method;
  bool operator==(const Range&) const = default;
};

// GoogleTest finds this by its name and prints ranges readably when a comparison fails.
void PrintTo(const Range& range, std::ostream* out) {
  *out << "{" << range.offset << ", " << range.length << ", " << int(range.method) << "}";
}

const SectionSpec TEXT = {".text", ELF_SECTION_PROGBITS, std::string(100, '\x90'),
                          ELF_SECTION_FLAG_EXECINSTR};
const SectionSpec INIT = {".init", ELF_SECTION_PROGBITS, std::string(16, '\x90'),
                          ELF_SECTION_FLAG_EXECINSTR};
const SectionSpec DATA = {".data", ELF_SECTION_PROGBITS, std::string(40, 'd')};

std::vector<Range> rangesOf(const std::string& bytes) {
  ScratchDir scratch;
  writeFile(scratch / "object", bytes);
  std::vector<Range> found;
  // The index 7 is arbitrary; it only has to come back unchanged in each range.
  for (const CodeFilterRange& range : findCodeRanges(scratch / "object", 7)) {
    EXPECT_EQ(range.entryIndex, 7u);
    found.push_back({range.offset, range.length, range.method});
  }
  return found;
}

TEST(CodeRanges, AreTheExecutableSectionsOfObjectsOfTheFilteredMachines) {
  BuiltElf plain = buildElf({DATA, TEXT});
  BuiltElf extended = buildElf({DATA, TEXT}, /*extendedCount=*/true);
  // The 16 bytes of INIT and the 100 of TEXT lie side by side, hence one expected range of 116
  // bytes; DATA is not executable and adds nothing.
  BuiltElf touching = buildElf({INIT, TEXT, DATA});
  BuiltElf aarch64 = buildElf({TEXT});
  // Offset 0x12 of the ELF header is the machine field: 183 is AArch64, and 40, used below, is
  // 32-bit Arm.
  put16(aarch64.bytes, 0x12, 183);
  BuiltElf arm = buildElf({TEXT});
  put16(arm.bytes, 0x12, 40);
  // The second executable section's contents lie past the file's end.
  BuiltElf pastTheEnd = buildElf({TEXT, INIT});
  // Section headers are 64 bytes each and entry 0 is the null section, so entry 2 is INIT; its
  // file offset field lies 24 bytes in.
  put64(pastTheEnd.bytes, pastTheEnd.headerTableOffset + 2 * 64 + 24, pastTheEnd.bytes.size());
  BuiltElf cut = buildElf({TEXT});
  // One missing byte is enough to make the header table no longer fit the file, and then even the
  // intact TEXT is not reported.
  cut.bytes.resize(cut.bytes.size() - 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Range> expected;
  };
  const std::vector<Case> cases = {
      {"x86-64", plain.bytes, {{plain.offsets[1], 100, CODE_FILTER_X86_CALLS}}},
      {"section count in section 0",
       extended.bytes,
       {{extended.offsets[1], 100, CODE_FILTER_X86_CALLS}}},
      {"touching sections become one",
       touching.bytes,
       {{touching.offsets[0], 116, CODE_FILTER_X86_CALLS}}},
      {"AArch64", aarch64.bytes, {{aarch64.offsets[0], 100, CODE_FILTER_AARCH64_CALLS}}},
      {"another machine", arm.bytes, {}},
      {"a section past the end is left",
       pastTheEnd.bytes,
       {{pastTheEnd.offsets[0], 100, CODE_FILTER_X86_CALLS}}},
      {"section headers cut short", cut.bytes, {}},
      {"not ELF", std::string(200, 'x'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rangesOf(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace zolvar::test

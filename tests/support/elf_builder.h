// Small ELF files for the tool's section lookup to meet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zolvar::test {

constexpr uint32_t ELF_SECTION_PROGBITS = 1;
constexpr uint32_t ELF_SECTION_STRTAB = 3;
constexpr uint32_t ELF_SECTION_NOBITS = 8;

struct SectionSpec {
  std::string name;
  uint32_t type;
  std::string contents;
  uint64_t flags = 0;
};

struct BuiltElf {
  std::string bytes;
  std::vector<uint64_t> offsets;  // of each given section's contents
  size_t headerTableOffset;
};

// A minimal ELF64 little-endian file: header, section contents, the name
// table, and the section header table last, so that cutting the file
// anywhere damages something the reader needs. With extendedCount the
// section count and name table index are kept in section 0.
BuiltElf buildElf(const std::vector<SectionSpec>& sections, bool extendedCount = false);

// Little-endian fields written into a file's bytes.
void put16(std::string& bytes, size_t at, uint16_t value);
void put32(std::string& bytes, size_t at, uint32_t value);
void put64(std::string& bytes, size_t at, uint64_t value);

}  // namespace zolvar::test

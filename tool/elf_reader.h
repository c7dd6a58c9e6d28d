// The section headers of an ELF64 little-endian file, and a section found
// among them by name, reading only headers and the section name table. The
// file is never loaded or run; every offset is checked against the file's
// size.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct FileRegion {
  uint64_t offset = 0;
  uint64_t size = 0;
};

constexpr uint32_t ELF_SECTION_TYPE_PROGBITS = 1;
constexpr uint32_t ELF_SECTION_TYPE_NOBITS = 8;
constexpr uint64_t ELF_SECTION_FLAG_EXECINSTR = 4;

struct ElfSection {
  uint32_t nameOffset = 0;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct ElfSections {
  uint16_t machine = 0;
  uint64_t fileSize = 0;
  uint64_t nameTableIndex = 0;
  std::vector<ElfSection> headers;

  // True when the section's bytes lie within the file.
  bool holds(const ElfSection& section) const {
    return section.offset <= fileSize && section.size <= fileSize - section.offset;
  }
};

// True when the file's first bytes are the ELF magic.
bool looksLikeElf(const unsigned char* head, uint64_t headSize);

// Reads the section headers of the ELF file open at fd into *sections;
// returns why they cannot be had (a file that is not ELF64 little-endian,
// has none, or whose headers do not fit in it), or "" when they are there.
// Throws ToolError for a file that cannot be read.
std::string readElfSections(int fd, const std::string& path, ElfSections* sections);

// The bytes of section `name` in the ELF file open at fd. Throws ToolError
// "<path>: <reason>" for a file whose section headers cannot be had, that is
// cut short within the section, or has no such section with contents.
FileRegion findElfSection(int fd, const std::string& path, const std::string& name);

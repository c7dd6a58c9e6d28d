// Locating a section in an ELF64 little-endian file through its section
// headers, reading only headers and the section name table. The file is
// never loaded or run; every offset is checked against the file's size.
#pragma once

#include <stdint.h>

#include <string>

struct FileRegion {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// True when the file's first bytes are the ELF magic.
bool looksLikeElf(const unsigned char* head, uint64_t headSize);

// The bytes of section `name` in the ELF file open at fd. Throws ToolError
// "<path>: <reason>" for a file that is not ELF64 little-endian, is cut short
// within the headers or the section, or has no such section with contents.
FileRegion findElfSection(int fd, const std::string& path, const std::string& name);

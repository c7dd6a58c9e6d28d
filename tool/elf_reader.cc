/*
 * Looks up a named section in a 64-bit little-endian ELF file through positioned reads on an open
 * descriptor. readElfSections validates the header and copies the section table into an
 * ElfSections; findElfSection builds on that result, picks the name table from it and compares the
 * stored names one by one. Structural faults come back from readElfSections as text, which
 * findElfSection turns into a ToolError naming the path, while failed reads throw straight from
 * the helpers. Limits are tested by subtracting from a known size, so huge values in the file do
 * not wrap around.
 */
#include "tool/elf_reader.h"

#include <string.h>

#include "format/payload_format.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t SECTION_HEADER_SIZE = 64;
constexpr unsigned char ELF_CLASS_64 = 2;
constexpr unsigned char ELF_DATA_LITTLE_ENDIAN = 1;
constexpr uint16_t SECTION_INDEX_EXTENDED = 0xffff;
const char* const HEADERS_CUT = "truncated ELF file (section headers cut short)";

// Reads up to byte 40 of the entry, so bytes must hold at least that many. The eight bytes at 16,
// the load address, are skipped because lookups go by file offset.
ElfSection sectionFrom(const unsigned char* bytes) {
  return ElfSection{loadLittleEndian32(bytes), loadLittleEndian32(bytes + 4),
                    loadLittleEndian64(bytes + 8), loadLittleEndian64(bytes + 24),
                    loadLittleEndian64(bytes + 32)};
}

// True when the NUL-terminated string at nameOffset in the name table is
// exactly `name`; a string running off the table's end matches nothing.
bool nameMatches(int fd, const std::string& path, const ElfSection& names, uint32_t nameOffset,
                 const std::string& name) {
  // The terminator is read and compared too, so a longer stored name fails: for ".text" 6 bytes
  // are compared, and ".text2" differs in the sixth.
  uint64_t wanted = name.size() + 1;
  if (nameOffset >= names.size || wanted > names.size - nameOffset) return false;
  std::string stored(wanted, '\0');
  readExactlyAt(fd, stored.data(), wanted, names.offset + nameOffset, path);
  return memcmp(stored.data(), name.c_str(), wanted) == 0;
}

}  // namespace

bool looksLikeElf(const unsigned char* head, uint64_t headSize) {
  return headSize >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

std::string readElfSections(int fd, const std::string& path, ElfSections* sections) {
  const uint64_t size = fileSize(fd, path);
  if (size < ELF_HEADER_SIZE) return "truncated ELF file (header cut short)";
  unsigned char header[ELF_HEADER_SIZE];
  readExactlyAt(fd, header, sizeof header, 0, path);
  if (!looksLikeElf(header, sizeof header)) return "not an ELF file";
  if (header[4] != ELF_CLASS_64 || header[5] != ELF_DATA_LITTLE_ENDIAN) {
    return "not a 64-bit little-endian ELF file";
  }
  const uint64_t tableOffset = loadLittleEndian64(header + 0x28);
  const uint64_t entrySize = loadLittleEndian16(header + 0x3a);
  uint64_t count = loadLittleEndian16(header + 0x3c);
  uint64_t nameTableIndex = loadLittleEndian16(header + 0x3e);
  if (tableOffset == 0) return "ELF file has no section headers";
  if (entrySize < SECTION_HEADER_SIZE) return "ELF section header size is invalid";
  // Has to precede the subtractions below, which would wrap for an offset past the end.
  if (tableOffset > size) return HEADERS_CUT;
  // Counts that do not fit the header's fields live in section 0.
  if (count == 0 || nameTableIndex == SECTION_INDEX_EXTENDED) {
    if (size - tableOffset < SECTION_HEADER_SIZE) return HEADERS_CUT;
    unsigned char first[SECTION_HEADER_SIZE];
    readExactlyAt(fd, first, sizeof first, tableOffset, path);
    if (count == 0) count = loadLittleEndian64(first + 32);
    if (nameTableIndex == SECTION_INDEX_EXTENDED) nameTableIndex = loadLittleEndian32(first + 40);
  }
  // Dividing avoids the overflow that count * entrySize could have, and bounds the allocation by
  // the file's size. With 640 bytes left and 64-byte entries, a count of 10 passes and 11 is
  // refused.
  if (count > (size - tableOffset) / entrySize) return HEADERS_CUT;
  std::vector<unsigned char> table(count * entrySize);
  readExactlyAt(fd, table.data(), table.size(), tableOffset, path);
  // Nothing is stored in *sections before this point, so a failure leaves the caller's struct as
  // it was.
  sections->machine = loadLittleEndian16(header + 18);
  sections->fileSize = size;
  sections->nameTableIndex = nameTableIndex;
  sections->headers.clear();
  // The stride is the file's own entrySize, which may exceed 64; the extra bytes are ignored.
  for (uint64_t i = 0; i < count; ++i)
    sections->headers.push_back(sectionFrom(&table[i * entrySize]));
  return "";
}

FileRegion findElfSection(int fd, const std::string& path, const std::string& name) {
  ElfSections elf;
  std::string failure = readElfSections(fd, path, &elf);
  if (!failure.empty()) throw pathError(path, failure);
  if (elf.nameTableIndex >= elf.headers.size()) {
    throw pathError(path, "ELF section name table index is invalid");
  }
  const ElfSection& names = elf.headers[elf.nameTableIndex];
  // A NOBITS section occupies no file space, so its offset and size would not describe readable
  // names.
  if (names.type == ELF_SECTION_TYPE_NOBITS || !elf.holds(names)) {
    throw pathError(path, "truncated ELF file (section name table cut short)");
  }
  for (const ElfSection& section : elf.headers) {
    // The first match decides: if it turns out unusable, the search ends with an error instead of
    // going on to a later section of the same name.
    if (!nameMatches(fd, path, names, section.nameOffset, name)) continue;
    if (section.type == ELF_SECTION_TYPE_NOBITS) {
      throw pathError(path, "section " + name + " has no contents");
    }
    if (!elf.holds(section))
      throw pathError(path, "truncated ELF file (section " + name + " cut short)");
    return FileRegion{section.offset, section.size};
  }
  throw pathError(path, "no " + name + " section");
}

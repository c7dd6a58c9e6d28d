/*
 * Assembles a small ELF64 image in one string, front to back, noting offsets as it appends. Header
 * fields that depend on those offsets are filled in at the end, once the section header table is
 * in place. The put helpers overwrite bytes that already exist and never grow the string, so each
 * region is sized before it is written.
 */
#include "tests/support/elf_builder.h"

#include "format/payload_format.h"

namespace zolvar::test {

void put16(std::string& bytes, size_t at, uint16_t value) {
  storeLittleEndian16(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

void put32(std::string& bytes, size_t at, uint32_t value) {
  storeLittleEndian32(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

void put64(std::string& bytes, size_t at, uint64_t value) {
  storeLittleEndian64(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

BuiltElf buildElf(const std::vector<SectionSpec>& sections, bool extendedCount) {
  BuiltElf elf;
  elf.bytes.assign(64, '\0');
  elf.bytes.replace(0, 4,
                    "\x7f"
                    "ELF");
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
    // Taken before the name is appended. The first offset is 1, after the NUL that serves as the
    // empty name; if the first section is ".text", the second name starts at 7.
    nameOffsets.push_back(static_cast<uint32_t>(names.size()));
    names += section.name + '\0';
    // A NOBITS section gets an offset but adds no bytes, so the next section shares it; its header
    // still records contents.size().
    elf.offsets.push_back(elf.bytes.size());
    if (section.type != ELF_SECTION_NOBITS) elf.bytes += section.contents;
  }
  uint32_t namesName = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  uint64_t namesOffset = elf.bytes.size();
  elf.bytes += names;
  while (elf.bytes.size() % 8 != 0) elf.bytes += '\0';

  elf.headerTableOffset = elf.bytes.size();
  // Two more than given: the null entry 0, and the name table's own entry, which comes last.
  size_t count = sections.size() + 2;
  std::string table(64 * count, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t at = 64 * (i + 1);
    put32(table, at, nameOffsets[i]);
    put32(table, at + 4, sections[i].type);
    put64(table, at + 8, sections[i].flags);
    put64(table, at + 24, elf.offsets[i]);
    put64(table, at + 32, sections[i].contents.size());
  }
  size_t namesAt = 64 * (count - 1);
  put32(table, namesAt, namesName);
  put32(table, namesAt + 4, ELF_SECTION_STRTAB);
  put64(table, namesAt + 24, namesOffset);
  put64(table, namesAt + 32, names.size());
  elf.bytes += table;

  put64(elf.bytes, 0x28, elf.headerTableOffset);
  put16(elf.bytes, 0x3a, 64);
  if (extendedCount) {
    // Zero and 0xffff send the reader to section 0, whose size field (+32) then holds the count
    // and link field (+40) the name table index: 4 and 3 for two given sections.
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

}  // namespace zolvar::test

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
constexpr uint32_t SECTION_TYPE_NOBITS = 8;
constexpr uint16_t SECTION_INDEX_EXTENDED = 0xffff;

struct SectionHeader {
  uint32_t nameOffset;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

// Reads the ELF file behind one descriptor, with every range checked.
class ElfFile {
 public:
  ElfFile(int fd, const std::string& path) : fd_(fd), path_(path), size_(fileSize(fd, path)) {}

  void readHeader() {
    if (size_ < ELF_HEADER_SIZE) fail("truncated ELF file (header cut short)");
    unsigned char header[ELF_HEADER_SIZE];
    readExactlyAt(fd_, header, sizeof header, 0, path_);
    if (!looksLikeElf(header, sizeof header)) fail("not an ELF file");
    if (header[4] != ELF_CLASS_64 || header[5] != ELF_DATA_LITTLE_ENDIAN) {
      fail("not a 64-bit little-endian ELF file");
    }
    sectionTableOffset_ = loadLittleEndian64(header + 0x28);
    sectionEntrySize_ = loadLittleEndian16(header + 0x3a);
    sectionCount_ = loadLittleEndian16(header + 0x3c);
    nameTableIndex_ = loadLittleEndian16(header + 0x3e);
    if (sectionTableOffset_ == 0) fail("ELF file has no section headers");
    if (sectionEntrySize_ < SECTION_HEADER_SIZE) fail("ELF section header size is invalid");
    // Counts that do not fit the header's fields live in section 0.
    if (sectionCount_ == 0 || nameTableIndex_ == SECTION_INDEX_EXTENDED) {
      SectionHeader first = section(0, /*countKnown=*/false);
      if (sectionCount_ == 0) sectionCount_ = first.size;
      if (nameTableIndex_ == SECTION_INDEX_EXTENDED) nameTableIndex_ = first.link;
    }
    if (sectionTableOffset_ > size_ ||
        sectionCount_ > (size_ - sectionTableOffset_) / sectionEntrySize_) {
      fail("truncated ELF file (section headers cut short)");
    }
    if (nameTableIndex_ >= sectionCount_) fail("ELF section name table index is invalid");
  }

  FileRegion find(const std::string& name) {
    SectionHeader names = section(nameTableIndex_, true);
    if (names.type == SECTION_TYPE_NOBITS || !rangeFits(names.offset, names.size)) {
      fail("truncated ELF file (section name table cut short)");
    }
    for (uint64_t index = 0; index < sectionCount_; ++index) {
      SectionHeader header = section(index, true);
      if (!nameMatches(names, header.nameOffset, name)) continue;
      if (header.type == SECTION_TYPE_NOBITS) fail("section " + name + " has no contents");
      if (!rangeFits(header.offset, header.size)) {
        fail("truncated ELF file (section " + name + " cut short)");
      }
      return FileRegion{header.offset, header.size};
    }
    fail("no " + name + " section");
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw pathError(path_, reason);
  }

  bool rangeFits(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  SectionHeader section(uint64_t index, bool countKnown) {
    if (countKnown && index >= sectionCount_) fail("ELF section index is invalid");
    if (index > (UINT64_MAX - sectionTableOffset_) / sectionEntrySize_) {
      fail("truncated ELF file (section headers cut short)");
    }
    uint64_t offset = sectionTableOffset_ + index * sectionEntrySize_;
    if (!rangeFits(offset, SECTION_HEADER_SIZE)) {
      fail("truncated ELF file (section headers cut short)");
    }
    unsigned char bytes[SECTION_HEADER_SIZE];
    readExactlyAt(fd_, bytes, sizeof bytes, offset, path_);
    return SectionHeader{loadLittleEndian32(bytes), loadLittleEndian32(bytes + 4),
                         loadLittleEndian64(bytes + 24), loadLittleEndian64(bytes + 32),
                         loadLittleEndian32(bytes + 40)};
  }

  // True when the NUL-terminated string at nameOffset in the name table is
  // exactly `name`; a string running off the table's end matches nothing.
  bool nameMatches(const SectionHeader& names, uint32_t nameOffset, const std::string& name) {
    uint64_t wanted = name.size() + 1;
    if (nameOffset >= names.size || wanted > names.size - nameOffset) return false;
    std::string stored(wanted, '\0');
    readExactlyAt(fd_, stored.data(), wanted, names.offset + nameOffset, path_);
    return memcmp(stored.data(), name.c_str(), wanted) == 0;
  }

  int fd_;
  std::string path_;
  uint64_t size_;
  uint64_t sectionTableOffset_ = 0;
  uint64_t sectionEntrySize_ = 0;
  uint64_t sectionCount_ = 0;
  uint64_t nameTableIndex_ = 0;
};

}  // namespace

bool looksLikeElf(const unsigned char* head, uint64_t headSize) {
  return headSize >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

FileRegion findElfSection(int fd, const std::string& path, const std::string& name) {
  ElfFile file(fd, path);
  file.readHeader();
  return file.find(name);
}

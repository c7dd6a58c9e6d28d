/*
 * Reads what bundling needs from an ELF file: its class, type and machine, its interpreter field,
 * and the names and run paths of its dynamic section. The header is read first, then the program
 * headers, then the interpreter and dynamic segments they point to. Other files come back with
 * isElf unset, and ELF objects that are not 64-bit little-endian with only the header facts filled
 * in. Offsets and sizes taken from the file are checked against its real size or a fixed bound
 * before they are used, and a damaged file ends in an error that names its path.
 */
#include "tool/bundle/elf_object.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "format/payload_format.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t PROGRAM_HEADER_SIZE = 56;
constexpr size_t DYNAMIC_ENTRY_SIZE = 16;
constexpr uint32_t SEGMENT_LOAD = 1;
constexpr uint32_t SEGMENT_DYNAMIC = 2;
constexpr uint32_t SEGMENT_INTERPRETER = 3;
constexpr uint64_t TAG_NULL = 0;
constexpr uint64_t TAG_NEEDED = 1;
constexpr uint64_t TAG_STRING_TABLE = 5;
constexpr uint64_t TAG_STRING_TABLE_SIZE = 10;
constexpr uint64_t TAG_SONAME = 14;
constexpr uint64_t TAG_RPATH = 15;
constexpr uint64_t TAG_RUNPATH = 29;
// No real object has more; a larger count is a damaged header.
constexpr uint64_t PROGRAM_HEADERS_MAX = 4096;
// Bounds the buffer that a size field in the file can make the reader allocate.
constexpr uint64_t DYNAMIC_BYTES_MAX = 1 << 20;

struct Segment {
  uint32_t type;
  uint64_t offset;
  uint64_t address;
  uint64_t fileSize;
};

// Serves one read of one file. The descriptor is borrowed, so the caller must keep it open; the
// size is taken once at construction, and the range checks rest on it.
class ObjectReader {
 public:
  ObjectReader(int fd, const std::string& path) : fd_(fd), path_(path), size_(fileSize(fd, path)) {}

  ElfObject read() {
    ElfObject object;
    unsigned char header[ELF_HEADER_SIZE] = {};
    uint64_t headBytes = size_ < sizeof header ? size_ : sizeof header;
    readExactlyAt(fd_, header, headBytes, 0, path_);
    if (!looksLikeElf(header, headBytes)) return object;
    object.isElf = true;
    // Type and machine end at byte 20, which is enough to describe an object that is not read
    // further.
    if (headBytes < 20) fail("truncated ELF file (header cut short)");
    object.elfClass = header[4];
    bool little = header[5] == 1;
    // The big-endian branch puts the bytes together by hand: 0x00 0x15 becomes 21.
    object.type = little ? loadLittleEndian16(header + 16) : header[16] << 8 | header[17];
    object.machine = little ? loadLittleEndian16(header + 18) : header[18] << 8 | header[19];
    if (object.elfClass != 2 || !little) return object;
    object.readable = true;
    // The full 64 bytes are demanded only here, since a 32-bit ELF header is just 52 bytes long.
    if (headBytes < sizeof header) fail("truncated ELF file (header cut short)");
    // The whole table must be loaded before the loop, as readDynamic looks up addresses in the
    // load segments, which may stand after the dynamic one.
    readSegments(header);
    for (const Segment& segment : segments_) {
      if (segment.type == SEGMENT_INTERPRETER) readInterpreter(segment, object);
      if (segment.type == SEGMENT_DYNAMIC) readDynamic(segment, object);
    }
    return object;
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw pathError(path_, reason);
  }

  // Subtracts instead of adding, so a huge length cannot wrap round. With a size of 100 and an
  // offset of 90, a length of 20 fails because only 10 bytes are left.
  bool rangeFits(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  void readSegments(const unsigned char* header) {
    uint64_t tableOffset = loadLittleEndian64(header + 32);
    uint64_t entrySize = loadLittleEndian16(header + 54);
    uint64_t count = loadLittleEndian16(header + 56);
    // Having no program headers is valid, as in a relocatable object file; it is then reported
    // without interpreter or dynamic section.
    if (count == 0) return;
    if (entrySize < PROGRAM_HEADER_SIZE || count > PROGRAM_HEADERS_MAX) {
      fail("ELF program header table is invalid");
    }
    if (!rangeFits(tableOffset, entrySize * count)) {
      fail("truncated ELF file (program headers cut short)");
    }
    std::vector<unsigned char> table(entrySize * count);
    readExactlyAt(fd_, table.data(), table.size(), tableOffset, path_);
    for (uint64_t i = 0; i < count; ++i) {
      // Steps by the size the header states, which may be larger than the 56 bytes known here.
      const unsigned char* at = table.data() + i * entrySize;
      segments_.push_back(Segment{loadLittleEndian32(at), loadLittleEndian64(at + 8),
                                  loadLittleEndian64(at + 16), loadLittleEndian64(at + 32)});
    }
  }

  void readInterpreter(const Segment& segment, ElfObject& object) {
    if (segment.fileSize == 0 || segment.fileSize > 1 << 16 ||
        !rangeFits(segment.offset, segment.fileSize)) {
      fail("ELF interpreter field is invalid");
    }
    std::string field(segment.fileSize, '\0');
    readExactlyAt(fd_, field.data(), field.size(), segment.offset, path_);
    object.hasInterpreter = true;
    object.interpreterOffset = segment.offset;
    // The size is that of the whole field, with the NUL and any padding, while the path below is
    // cut at the first NUL. "/lib/ld.so" in a field of 32 bytes gives a size of 32 and a path of
    // 10 characters.
    object.interpreterSize = segment.fileSize;
    object.interpreter = field.substr(0, field.find('\0'));
  }

  // The file offset of a loaded address, through the segment that maps it.
  // A table may run on into the next segment (patchelf puts the strings it
  // adds before the first one), which is read on from the file as well.
  uint64_t offsetOfAddress(uint64_t address, uint64_t length) const {
    for (const Segment& segment : segments_) {
      if (segment.type != SEGMENT_LOAD || address < segment.address) continue;
      // For a segment at address 0x2000 and file offset 0x1000, address 0x2300 lies 0x300 into it
      // and gives offset 0x1300. An address past the segment's file bytes has no content in the
      // file, so the search goes on.
      uint64_t into = address - segment.address;
      if (into >= segment.fileSize) continue;
      if (!rangeFits(segment.offset + into, length)) break;
      return segment.offset + into;
    }
    fail("ELF dynamic string table lies in no segment");
  }

  void readDynamic(const Segment& segment, ElfObject& object) {
    object.dynamic = true;
    if (segment.fileSize > DYNAMIC_BYTES_MAX || !rangeFits(segment.offset, segment.fileSize)) {
      fail("truncated ELF file (dynamic section cut short)");
    }
    std::vector<unsigned char> entries(segment.fileSize);
    readExactlyAt(fd_, entries.data(), entries.size(), segment.offset, path_);
    uint64_t tableAddress = 0;
    uint64_t tableSize = 0;
    struct Named {
      uint64_t tag;
      uint64_t offset;
    };
    // Strings are only noted here, since the entries that give the string table's address and size
    // may come after those that refer to it.
    std::vector<Named> named;
    for (size_t at = 0; at + DYNAMIC_ENTRY_SIZE <= entries.size(); at += DYNAMIC_ENTRY_SIZE) {
      uint64_t tag = loadLittleEndian64(entries.data() + at);
      uint64_t value = loadLittleEndian64(entries.data() + at + 8);
      if (tag == TAG_NULL) break;
      if (tag == TAG_STRING_TABLE) tableAddress = value;
      if (tag == TAG_STRING_TABLE_SIZE) tableSize = value;
      if (tag == TAG_NEEDED || tag == TAG_SONAME || tag == TAG_RPATH || tag == TAG_RUNPATH) {
        named.push_back(Named{tag, value});
      }
    }
    // Without a string to look up, the table is not needed and its address and size go unchecked.
    if (named.empty()) return;
    if (tableSize == 0 || tableSize > DYNAMIC_BYTES_MAX * 16) {
      fail("ELF dynamic string table is invalid");
    }
    std::string table(tableSize, '\0');
    readExactlyAt(fd_, table.data(), table.size(), offsetOfAddress(tableAddress, tableSize), path_);
    for (const Named& name : named) {
      if (name.offset >= table.size()) fail("ELF dynamic string lies outside its table");
      // An unterminated last string is no error: find returns npos, and substr then stops at the
      // table's end.
      std::string text = table.substr(name.offset, table.find('\0', name.offset) - name.offset);
      switch (name.tag) {
        case TAG_NEEDED:
          object.needed.push_back(text);
          break;
        case TAG_SONAME:
          object.soname = text;
          break;
        case TAG_RPATH:
          object.hasRpath = true;
          object.rpath = text;
          break;
        // Only four tags are ever noted, so what remains here is TAG_RUNPATH.
        default:
          object.hasRunpath = true;
          object.runpath = text;
          break;
      }
    }
  }

  int fd_;
  std::string path_;
  uint64_t size_;
  std::vector<Segment> segments_;
};

}  // namespace

ElfObject readElfObject(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw osError(path, errno);
  return ObjectReader(fd.get(), path).read();
}

std::string elfMachineName(uint16_t machine, unsigned char elfClass) {
  // The prefix marks 32-bit objects of machines that are otherwise named without a width; i386 and
  // ARM return without it.
  std::string width = elfClass == 1 ? "32-bit " : "";
  switch (machine) {
    case 3:
      return "i386";
    case 40:
      return "ARM";
    case ELF_MACHINE_X86_64:
      return width + "x86-64";
    case ELF_MACHINE_AARCH64:
      return width + "AArch64";
    case 243:
      return width + "RISC-V";
    default:
      return width + "machine " + std::to_string(machine);
  }
}

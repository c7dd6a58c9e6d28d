// The code filter: machine code in files of the entry stream is stored with
// its relative branch targets made absolute, so that calls to one function
// from many places become the same bytes and compress better. The packer
// converts (toAbsolute), whoever writes the tree converts back (toRelative).
// Header-only and free of I/O, for the launcher and the tool alike.
//
// A payload with filtered ranges has the filter frame below and the code
// filtered mark in its manifest (format/entry_metadata.h), and neither goes
// without the other, so that no two readers read one payload two ways; a
// payload without stays as before.
//
// Frame, among the metadata frames after the manifest, of its magic:
//   u32 LE ENTRY_METADATA_FRAME_MAGIC, u32 LE content length, content:
//   "ZFLT", u8 version (1), u8 zero, u16 zero, u32 LE range count, then per
//   range, in ascending order of entry and offset, none overlapping another:
//     u32 LE entry index (stream order), u8 method, 3 zero bytes,
//     u64 LE offset of the range in the file's content, u64 LE length.
//
// Segments. A range is converted in segments, each on its own: a segment
// ends at the range's end, at a stream offset that is a multiple of
// CODE_FILTER_BLOCK_SIZE and where a zstd frame of the entry stream ends.
// No instruction that crosses a segment's end is converted, so a reader
// that starts at any frame, or writes what it holds at any block's end, has
// every byte it needs.
//
// Methods, with `position` the file offset of a segment's first byte:
//   x86 calls: an E8 (call rel32) byte whose 4-byte operand has
//     its top byte 00 or FF (a target within 16 MiB) gets the operand plus
//     the instruction's end offset, modulo 2^25, sign-extended from bit 24
//     (so the top byte is again 00 or FF). The scan goes on after the
//     operand, converted or not, so no conversion touches the bytes that an
//     earlier opcode's test read, and the reverse scan decides as this one.
//   AArch64 calls: every word at a file offset that is a multiple of 4
//     whose top six bits are 100101 (BL) gets its 26-bit word offset plus
//     the word's file offset / 4, modulo 2^26.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "format/entry_metadata.h"
#include "format/payload_format.h"

constexpr unsigned char CODE_FILTER_TAG[4] = {'Z', 'F', 'L', 'T'};
constexpr unsigned char CODE_FILTER_VERSION = 1;
constexpr size_t CODE_FILTER_HEAD_SIZE = 12;  // tag, version, 3 zero, count
constexpr size_t CODE_FILTER_RECORD_SIZE = 24;
constexpr uint64_t CODE_FILTER_BLOCK_SIZE = 64 << 10;

enum CodeFilterMethod : unsigned char {
  CODE_FILTER_X86_CALLS = 1,
  CODE_FILTER_AARCH64_CALLS = 2,
};

struct CodeFilterRange {
  uint32_t entryIndex;
  unsigned char method;
  uint64_t offset;
  uint64_t length;
};

// --- the conversion ---------------------------------------------------------

namespace code_filter_detail {

constexpr uint32_t X86_OPERAND_MASK = (1u << 25) - 1;
constexpr uint32_t AARCH64_BL_MASK = 0xFC000000u;
constexpr uint32_t AARCH64_BL = 0x94000000u;
constexpr uint32_t AARCH64_OFFSET_MASK = (1u << 26) - 1;

// Jumps (E9) are left alone: on a Node binary they cost more than they
// save, calls are what repeats.
constexpr unsigned char X86_CALL = 0xE8;

// The first E8 byte at or after `at`, or length: eight bytes at a time,
// since code has one in some 30 bytes and a launcher scans all of it.
inline size_t nextX86Call(const unsigned char* bytes, size_t at, size_t length) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the scan reads words as little-endian");
  constexpr uint64_t ones = 0x0101010101010101ull;
  for (; length - at >= 8; at += 8) {
    // A plain load: the launcher is built for size, where the byte-wise
    // loadLittleEndian64 stays a call. Both machines are little-endian.
    uint64_t word;
    memcpy(&word, bytes + at, sizeof word);
    uint64_t matches = word ^ (ones * X86_CALL);
    // The lowest flagged byte is the first zero one; flags above it may be
    // false, and are never looked at.
    uint64_t zeros = (matches - ones) & ~matches & (ones << 7);
    if (zeros != 0) return at + static_cast<size_t>(__builtin_ctzll(zeros)) / 8;
  }
  while (at < length && bytes[at] != X86_CALL) ++at;
  return at;
}

inline uint32_t signExtendFromBit24(uint32_t value) {
  value &= X86_OPERAND_MASK;
  return (value & (1u << 24)) != 0 ? value | ~X86_OPERAND_MASK : value;
}

}  // namespace code_filter_detail

// Converts the bytes [0, length) of a segment at file offset `position`;
// `complete` says that the segment ends at `length`. Returns how many bytes
// are done: all of them when complete, else up to the first instruction
// that may reach past `length`, where the next call (with more bytes of the
// same segment) must resume.
inline size_t convertCodeSegment(unsigned char method, bool toAbsolute, unsigned char* bytes,
                                 size_t length, uint64_t position, bool complete) {
  using namespace code_filter_detail;
  size_t at = 0;
  if (method == CODE_FILTER_AARCH64_CALLS) {
    at = static_cast<size_t>((4 - position % 4) % 4);
    for (; at + 4 <= length; at += 4) {
      uint32_t word = loadLittleEndian32(bytes + at);
      if ((word & AARCH64_BL_MASK) != AARCH64_BL) continue;
      uint32_t here = static_cast<uint32_t>((position + at) >> 2);
      uint32_t offset = toAbsolute ? word + here : word - here;
      storeLittleEndian32(bytes + at, AARCH64_BL | (offset & AARCH64_OFFSET_MASK));
    }
    return complete || at > length ? length : at;
  }
  if (method != CODE_FILTER_X86_CALLS) return length;
  while (at < length) {
    at = nextX86Call(bytes, at, length);
    if (at == length) break;
    if (length - at < 5) return complete ? length : at;
    unsigned char top = bytes[at + 4];
    if (top == 0x00 || top == 0xFF) {
      uint32_t operand = loadLittleEndian32(bytes + at + 1);
      uint32_t end = static_cast<uint32_t>(position + at + 5);
      storeLittleEndian32(bytes + at + 1,
                          signExtendFromBit24(toAbsolute ? operand + end : operand - end));
    }
    // Past the operand either way: a conversion inside it would change the
    // byte that this opcode's test reads.
    at += 5;
  }
  return at;
}

// Where the segment that holds stream offset `position` ends, at the latest:
// the next multiple of CODE_FILTER_BLOCK_SIZE.
inline uint64_t codeFilterBlockEnd(uint64_t position) {
  return (position / CODE_FILTER_BLOCK_SIZE + 1) * CODE_FILTER_BLOCK_SIZE;
}

// --- the frame -------------------------------------------------------------

inline size_t codeFilterFrameSize(uint32_t rangeCount) {
  return SKIPPABLE_HEADER_SIZE + CODE_FILTER_HEAD_SIZE +
         static_cast<size_t>(rangeCount) * CODE_FILTER_RECORD_SIZE;
}

inline void storeCodeFilterHead(unsigned char* out, uint32_t rangeCount) {
  storeLittleEndian32(out, ENTRY_METADATA_FRAME_MAGIC);
  storeLittleEndian32(
      out + 4, static_cast<uint32_t>(codeFilterFrameSize(rangeCount) - SKIPPABLE_HEADER_SIZE));
  unsigned char* content = out + SKIPPABLE_HEADER_SIZE;
  memcpy(content, CODE_FILTER_TAG, sizeof CODE_FILTER_TAG);
  content[4] = CODE_FILTER_VERSION;
  content[5] = 0;
  content[6] = 0;
  content[7] = 0;
  storeLittleEndian32(content + 8, rangeCount);
}

inline void storeCodeFilterRange(unsigned char* out, const CodeFilterRange& range) {
  storeLittleEndian32(out, range.entryIndex);
  out[4] = range.method;
  out[5] = 0;
  out[6] = 0;
  out[7] = 0;
  storeLittleEndian64(out + 8, range.offset);
  storeLittleEndian64(out + 16, range.length);
}

// Ranges read one after another from a found frame.
struct CodeFilterCursor {
  const unsigned char* next = nullptr;
  uint32_t rangesLeft = 0;
  uint32_t rangeCount = 0;
  // The previous range's entry and end: ranges ascend and do not overlap.
  uint64_t lastEntry = 0;
  uint64_t lastEnd = 0;
  bool refused = false;
};

enum class CodeFilterStatus {
  Absent,   // no filter frame
  Damaged,  // a frame that cannot be read, or of another version
  Valid,
};

inline CodeFilterStatus readCodeFilterFrame(const unsigned char* frame, uint64_t length,
                                            CodeFilterCursor* cursor) {
  if (length < SKIPPABLE_HEADER_SIZE + sizeof CODE_FILTER_TAG) return CodeFilterStatus::Absent;
  if (loadLittleEndian32(frame) != ENTRY_METADATA_FRAME_MAGIC) return CodeFilterStatus::Absent;
  const unsigned char* content = frame + SKIPPABLE_HEADER_SIZE;
  if (memcmp(content, CODE_FILTER_TAG, sizeof CODE_FILTER_TAG) != 0) {
    return CodeFilterStatus::Absent;
  }
  uint64_t contentLength = loadLittleEndian32(frame + 4);
  if (contentLength > length - SKIPPABLE_HEADER_SIZE || contentLength < CODE_FILTER_HEAD_SIZE ||
      content[4] != CODE_FILTER_VERSION) {
    return CodeFilterStatus::Damaged;
  }
  uint32_t count = loadLittleEndian32(content + 8);
  if (contentLength - CODE_FILTER_HEAD_SIZE !=
      static_cast<uint64_t>(count) * CODE_FILTER_RECORD_SIZE) {
    return CodeFilterStatus::Damaged;
  }
  cursor->next = content + CODE_FILTER_HEAD_SIZE;
  cursor->rangesLeft = count;
  cursor->rangeCount = count;
  cursor->lastEntry = 0;
  cursor->lastEnd = 0;
  cursor->refused = false;
  return CodeFilterStatus::Valid;
}

// The filter frame among the metadata frames after the magic: Absent when
// none has its tag.
inline CodeFilterStatus findCodeFilter(const unsigned char* afterMagic, uint64_t length,
                                       CodeFilterCursor* cursor) {
  uint64_t metadata = metadataFramesLength(afterMagic, length);
  uint64_t used = 0;
  while (used < metadata) {
    CodeFilterStatus status = readCodeFilterFrame(afterMagic + used, metadata - used, cursor);
    if (status != CodeFilterStatus::Absent) return status;
    used += SKIPPABLE_HEADER_SIZE + loadLittleEndian32(afterMagic + used + 4);
  }
  return CodeFilterStatus::Absent;
}

// Whether the manifest's mark and the filter frame go together.
enum class CodeFilterMark {
  Neither,    // the code is stored as it is
  Both,       // a frame, readable or not, with the mark
  MarkOnly,   // the manifest's mark without a frame
  FrameOnly,  // a frame without the mark, or without a manifest that reads
  // The mark in a stored manifest, which readers from before the filter
  // would read as plain code.
  StoredMark,
};

inline CodeFilterMark findCodeFilterMark(const unsigned char* afterMagic, uint64_t length) {
  ManifestFrame manifest;
  bool marked = locateManifest(afterMagic, length, &manifest) == ManifestStatus::Found &&
                manifest.codeFiltered;
  if (marked && !manifestIsCompressed(manifest)) return CodeFilterMark::StoredMark;
  CodeFilterCursor cursor;
  bool framed = findCodeFilter(afterMagic, length, &cursor) != CodeFilterStatus::Absent;
  if (marked) return framed ? CodeFilterMark::Both : CodeFilterMark::MarkOnly;
  return framed ? CodeFilterMark::FrameOnly : CodeFilterMark::Neither;
}

// False at the end, or at a range of an unknown method, out of order,
// overlapping the one before or empty (the cursor is then refused).
inline bool nextCodeFilterRange(CodeFilterCursor* cursor, CodeFilterRange* range) {
  if (cursor->rangesLeft == 0) return false;
  const unsigned char* at = cursor->next;
  range->entryIndex = loadLittleEndian32(at);
  range->method = at[4];
  range->offset = loadLittleEndian64(at + 8);
  range->length = loadLittleEndian64(at + 16);
  bool known = range->method == CODE_FILTER_X86_CALLS || range->method == CODE_FILTER_AARCH64_CALLS;
  bool first = cursor->rangesLeft == cursor->rangeCount;
  bool ordered = first || range->entryIndex > cursor->lastEntry ||
                 (range->entryIndex == cursor->lastEntry && range->offset >= cursor->lastEnd);
  if (!known || !ordered || range->length == 0 || range->offset + range->length < range->offset) {
    cursor->rangesLeft = 0;
    cursor->refused = true;
    return false;
  }
  cursor->lastEntry = range->entryIndex;
  cursor->lastEnd = range->offset + range->length;
  cursor->next += CODE_FILTER_RECORD_SIZE;
  --cursor->rangesLeft;
  return true;
}

// True when every range reads and lies inside a regular file of the
// manifest. Both cursors are copies.
inline bool codeFilterMatchesManifest(CodeFilterCursor filter, ManifestCursor manifest) {
  CodeFilterRange range{};
  bool haveRange = nextCodeFilterRange(&filter, &range);
  ManifestEntry entry;
  for (uint32_t index = 0; haveRange && nextManifestEntry(&manifest, &entry); ++index) {
    while (haveRange && range.entryIndex == index) {
      if ((entry.flags & ENTRY_FLAG_SYMLINK) != 0 || range.offset > entry.size ||
          range.length > entry.size - range.offset) {
        return false;
      }
      haveRange = nextCodeFilterRange(&filter, &range);
    }
  }
  return !haveRange && !filter.refused;
}

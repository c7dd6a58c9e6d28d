// The index of a payload cut into independent frames: where each frame lies,
// what it decodes to and at which record it starts, and a table of every
// entry. With it a launcher may decode the frames on several threads; a
// reader that ignores it (the sequential reader, `zstd -d`) decodes the same
// entry stream, since it sits in a skippable frame that zstd passes over.
// Header-only and free of I/O, like payload_format.h.
//
// Placement: the last frame of the blob, right before the trailer. The packer
// compresses and writes frames as they come and knows the index only at the
// end; a reader finds it from the blob's end through the footer.
//
// Layout, little-endian:
//   u32 skippable magic PAYLOAD_INDEX_FRAME_MAGIC, u32 content length, then
//   head    tag "ZXIX", u8 version, u8 flags, u16 zero, u32 frame count,
//           u32 entry count, u64 stream length (all frames decoded)
//   frames  frame count records of 40 bytes: u64 compressed offset (from the
//           blob's first byte), u64 compressed size, u64 decoded size, u32
//           entry that holds the frame's first byte (the entry count for the
//           end marker), u32 that entry's offset in the entry table, u64
//           offset within the entry's content (0: the frame starts at the
//           record's first byte; a frame starts inside a record only inside
//           its content, never in its name, flags or size)
//   entries per record in stream order: u8 flags, varint length shared with
//           the previous name, varint length of the rest, the rest of the
//           name, varint size (a file's content bytes, a link target's
//           length). The entry where a frame starts shares nothing, so a
//           frame's names can be read from its own entry on.
//   foot    u32 length of the whole index frame, tag "ZXIX"
// The entry table is the payload's manifest (name, kind, size) for whoever
// needs one without decoding; a later version may add fields, and a reader
// that meets another version ignores the index.
//
// Flag PAYLOAD_INDEX_ORDER_FREE: no name occurs twice and no name is a
// directory of another, so no record changes what another one writes and
// frames may be unpacked in any order. Without it only the stream order is
// right.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "format/payload_format.h"

constexpr uint32_t PAYLOAD_INDEX_FRAME_MAGIC = 0x184D2A5A;
constexpr unsigned char PAYLOAD_INDEX_TAG[4] = {'Z', 'X', 'I', 'X'};
constexpr uint8_t PAYLOAD_INDEX_VERSION = 1;
constexpr uint8_t PAYLOAD_INDEX_ORDER_FREE = 1;

constexpr size_t SKIPPABLE_HEADER_SIZE = 8;
constexpr size_t INDEX_HEAD_SIZE = 24;
constexpr size_t INDEX_FRAME_RECORD_SIZE = 40;
constexpr size_t INDEX_FOOT_SIZE = 8;
constexpr size_t VARINT_MAX_SIZE = 10;
// One entry table record at most: flags, three varints, a whole name.
constexpr size_t INDEX_ENTRY_MAX_SIZE = 1 + 3 * VARINT_MAX_SIZE + ENTRY_STRING_MAX;

struct IndexFrame {
  uint64_t compressedOffset;
  uint64_t compressedSize;
  uint64_t decodedSize;
  uint32_t firstEntry;
  uint32_t tableOffset;
  uint64_t contentOffset;
};

// A found index: views into the blob.
struct PayloadIndex {
  const unsigned char* frames;
  const unsigned char* entries;
  size_t entriesSize;
  uint32_t frameCount;
  uint32_t entryCount;
  uint8_t flags;
  uint64_t streamLength;
  uint64_t indexOffset;  // where the index frame begins in the blob
};

enum class IndexStatus {
  Absent,        // no index frame before the trailer
  OtherVersion,  // an index this reader does not know
  Damaged,       // an index that contradicts itself or the blob
  Valid,
};

// Reading the entry table from one entry on.
struct IndexEntryReader {
  const unsigned char* next;
  const unsigned char* end;
  char name[ENTRY_STRING_MAX + 1];
  size_t nameLength;
  size_t sharedLength;  // with the name before
  unsigned char flags;
  uint64_t size;
};

// An unsigned LEB128 number; returns the bytes written (at most 10).
inline size_t encodeVarint(unsigned char* out, uint64_t value) {
  size_t length = 0;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    out[length++] = static_cast<unsigned char>(byte | (value != 0 ? 0x80 : 0));
  } while (value != 0);
  return length;
}

// False for a number that runs past end or over 64 bits.
inline bool decodeVarint(const unsigned char*& cursor, const unsigned char* end, uint64_t* value) {
  uint64_t result = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (cursor == end) return false;
    unsigned char byte = *cursor++;
    uint64_t bits = byte & 0x7f;
    if (shift == 63 && bits > 1) return false;
    result |= bits << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// Bytes of a record before its content (files) or in all (links, whose
// size is the target's length).
inline uint64_t entryRecordHeaderLength(size_t nameLength, unsigned char flags) {
  return (flags & ENTRY_FLAG_SYMLINK) != 0 ? nameLength + 2 : nameLength + 2 + 8;
}

inline uint64_t entryRecordLength(size_t nameLength, unsigned char flags, uint64_t size) {
  return (flags & ENTRY_FLAG_SYMLINK) != 0 ? nameLength + 2 + size + 1 : nameLength + 10 + size;
}

// --- writing -------------------------------------------------------------

inline size_t encodeIndexEntry(unsigned char* out, unsigned char flags, size_t sharedLength,
                               const char* rest, size_t restLength, uint64_t size) {
  size_t length = 0;
  out[length++] = flags;
  length += encodeVarint(out + length, sharedLength);
  length += encodeVarint(out + length, restLength);
  memcpy(out + length, rest, restLength);
  length += restLength;
  length += encodeVarint(out + length, size);
  return length;
}

inline void encodeIndexFrameRecord(unsigned char* out, const IndexFrame& frame) {
  writeLittleEndian64(out, frame.compressedOffset);
  writeLittleEndian64(out + 8, frame.compressedSize);
  writeLittleEndian64(out + 16, frame.decodedSize);
  storeLittleEndian32(out + 24, frame.firstEntry);
  storeLittleEndian32(out + 28, frame.tableOffset);
  writeLittleEndian64(out + 32, frame.contentOffset);
}

// The skippable frame header and the index head: SKIPPABLE_HEADER_SIZE +
// INDEX_HEAD_SIZE bytes. The content length covers all that follows the
// skippable header, the foot included.
inline void encodeIndexHead(unsigned char* out, uint32_t contentLength, uint8_t flags,
                            uint32_t frameCount, uint32_t entryCount, uint64_t streamLength) {
  storeLittleEndian32(out, PAYLOAD_INDEX_FRAME_MAGIC);
  storeLittleEndian32(out + 4, contentLength);
  unsigned char* head = out + SKIPPABLE_HEADER_SIZE;
  memcpy(head, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG);
  head[4] = PAYLOAD_INDEX_VERSION;
  head[5] = flags;
  head[6] = 0;
  head[7] = 0;
  storeLittleEndian32(head + 8, frameCount);
  storeLittleEndian32(head + 12, entryCount);
  writeLittleEndian64(head + 16, streamLength);
}

inline void encodeIndexFoot(unsigned char* out, uint32_t indexFrameLength) {
  storeLittleEndian32(out, indexFrameLength);
  memcpy(out + 4, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG);
}

// --- reading -------------------------------------------------------------

inline IndexFrame indexFrameAt(const PayloadIndex& index, uint32_t i) {
  const unsigned char* record = index.frames + static_cast<size_t>(i) * INDEX_FRAME_RECORD_SIZE;
  IndexFrame frame;
  frame.compressedOffset = readLittleEndian64(record);
  frame.compressedSize = readLittleEndian64(record + 8);
  frame.decodedSize = readLittleEndian64(record + 16);
  frame.firstEntry = loadLittleEndian32(record + 24);
  frame.tableOffset = loadLittleEndian32(record + 28);
  frame.contentOffset = readLittleEndian64(record + 32);
  return frame;
}

inline void startIndexEntries(const PayloadIndex& index, uint32_t tableOffset,
                              IndexEntryReader* reader) {
  reader->next = index.entries + tableOffset;
  reader->end = index.entries + index.entriesSize;
  reader->nameLength = 0;
  reader->sharedLength = 0;
  reader->name[0] = '\0';
}

// The next entry; the name is completed from the previous one. False when
// the table is damaged there (or ends).
inline bool readIndexEntry(IndexEntryReader* reader) {
  if (reader->next == reader->end) return false;
  unsigned char flags = *reader->next++;
  uint64_t shared = 0;
  uint64_t rest = 0;
  uint64_t size = 0;
  if (!decodeVarint(reader->next, reader->end, &shared)) return false;
  if (!decodeVarint(reader->next, reader->end, &rest)) return false;
  if (shared > reader->nameLength || rest > ENTRY_STRING_MAX - shared) return false;
  if (rest > static_cast<size_t>(reader->end - reader->next)) return false;
  size_t nameLength = static_cast<size_t>(shared + rest);
  if (nameLength == 0 || memchr(reader->next, 0, rest) != nullptr) return false;
  memcpy(reader->name + shared, reader->next, rest);
  reader->name[nameLength] = '\0';
  reader->next += rest;
  if (!decodeVarint(reader->next, reader->end, &size)) return false;
  if ((flags & ENTRY_FLAG_SYMLINK) != 0 && (size == 0 || size > ENTRY_STRING_MAX)) return false;
  if (size > UINT64_MAX - entryRecordLength(nameLength, flags, 0)) return false;
  reader->nameLength = nameLength;
  reader->sharedLength = static_cast<size_t>(shared);
  reader->flags = flags;
  reader->size = size;
  return true;
}

namespace payload_index_detail {

inline bool addWithoutOverflow(uint64_t a, uint64_t b, uint64_t* sum) {
  *sum = a + b;
  return *sum >= a;
}

// Every frame lies right after the one before it, from the magic up to the
// index, and the decoded sizes add up to the stream length.
inline bool framesTileTheBlob(const PayloadIndex& index) {
  uint64_t expectedOffset = PAYLOAD_MAGIC_SIZE;
  uint64_t decoded = 0;
  for (uint32_t i = 0; i < index.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(index, i);
    if (frame.compressedOffset != expectedOffset) return false;
    if (frame.compressedSize == 0 || frame.decodedSize == 0) return false;
    if (!addWithoutOverflow(expectedOffset, frame.compressedSize, &expectedOffset)) return false;
    if (!addWithoutOverflow(decoded, frame.decodedSize, &decoded)) return false;
  }
  return expectedOffset == index.indexOffset && decoded == index.streamLength;
}

// The record state of every frame agrees with where the entry table puts
// the frame's first byte.
inline bool recordStatesMatchTable(const PayloadIndex& index) {
  IndexEntryReader reader;
  startIndexEntries(index, 0, &reader);
  uint32_t nextFrame = 0;
  uint64_t frameStart = 0;
  uint64_t recordStart = 0;
  for (uint32_t entry = 0; entry <= index.entryCount; ++entry) {
    uint32_t tableOffset = static_cast<uint32_t>(reader.next - index.entries);
    bool endMarker = entry == index.entryCount;
    uint64_t shared = 0;
    uint64_t recordLength = 1;
    uint64_t headerLength = 1;
    if (!endMarker) {
      if (!readIndexEntry(&reader)) return false;
      shared = reader.sharedLength;
      recordLength = entryRecordLength(reader.nameLength, reader.flags, reader.size);
      headerLength = entryRecordHeaderLength(reader.nameLength, reader.flags);
    } else if (reader.next != reader.end) {
      return false;
    }
    uint64_t recordEnd = 0;
    if (!addWithoutOverflow(recordStart, recordLength, &recordEnd)) return false;
    while (nextFrame < index.frameCount && frameStart < recordEnd) {
      IndexFrame frame = indexFrameAt(index, nextFrame);
      if (frame.firstEntry != entry || frame.tableOffset != tableOffset) return false;
      uint64_t into = frameStart - recordStart;
      if (into == 0) {
        if (frame.contentOffset != 0 || shared != 0) return false;
      } else {
        bool insideContent = (reader.flags & ENTRY_FLAG_SYMLINK) == 0 && into > headerLength;
        if (endMarker || !insideContent || frame.contentOffset != into - headerLength) return false;
        if (nextFrame == 0 || shared != 0) return false;
      }
      frameStart += frame.decodedSize;
      ++nextFrame;
    }
    recordStart = recordEnd;
  }
  return nextFrame == index.frameCount && recordStart == index.streamLength;
}

}  // namespace payload_index_detail

// Finds the index before the trailer of blob and checks it against itself
// and the blob. Fills *index only for Valid.
inline IndexStatus readPayloadIndex(const unsigned char* blob, uint64_t blobSize,
                                    PayloadIndex* index) {
  using namespace payload_index_detail;
  const uint64_t least = PAYLOAD_MAGIC_SIZE + SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE +
                         INDEX_FOOT_SIZE + PAYLOAD_TRAILER_SIZE;
  if (blobSize < least) return IndexStatus::Absent;
  uint64_t indexEnd = blobSize - PAYLOAD_TRAILER_SIZE;
  const unsigned char* foot = blob + indexEnd - INDEX_FOOT_SIZE;
  if (memcmp(foot + 4, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG) != 0)
    return IndexStatus::Absent;
  uint64_t frameLength = loadLittleEndian32(foot);
  if (frameLength > indexEnd - PAYLOAD_MAGIC_SIZE ||
      frameLength < SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE + INDEX_FOOT_SIZE) {
    return IndexStatus::Absent;
  }
  uint64_t indexOffset = indexEnd - frameLength;
  const unsigned char* frame = blob + indexOffset;
  const unsigned char* head = frame + SKIPPABLE_HEADER_SIZE;
  // Bytes that only happen to end like a foot are no index at all.
  if (loadLittleEndian32(frame) != PAYLOAD_INDEX_FRAME_MAGIC ||
      loadLittleEndian32(frame + 4) != frameLength - SKIPPABLE_HEADER_SIZE ||
      memcmp(head, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG) != 0) {
    return IndexStatus::Absent;
  }
  if (head[4] != PAYLOAD_INDEX_VERSION) return IndexStatus::OtherVersion;
  PayloadIndex found;
  found.flags = head[5];
  found.frameCount = loadLittleEndian32(head + 8);
  found.entryCount = loadLittleEndian32(head + 12);
  found.streamLength = readLittleEndian64(head + 16);
  found.indexOffset = indexOffset;
  uint64_t tables = frameLength - SKIPPABLE_HEADER_SIZE - INDEX_HEAD_SIZE - INDEX_FOOT_SIZE;
  uint64_t frameTable = static_cast<uint64_t>(found.frameCount) * INDEX_FRAME_RECORD_SIZE;
  if (found.frameCount == 0 || frameTable > tables) return IndexStatus::Damaged;
  found.frames = head + INDEX_HEAD_SIZE;
  found.entries = found.frames + frameTable;
  found.entriesSize = static_cast<size_t>(tables - frameTable);
  if (!framesTileTheBlob(found) || !recordStatesMatchTable(found)) return IndexStatus::Damaged;
  *index = found;
  return IndexStatus::Valid;
}

// The index of a payload cut into independent frames: where each frame lies,
// what it decodes to and at which record it starts. With it a launcher may
// decode the frames on several threads; a reader that ignores it (the
// sequential reader, `zstd -d`) decodes the same entry stream, since it sits
// in a skippable frame that zstd passes over. The entries themselves are
// those of the manifest (format/entry_metadata.h), which an indexed payload
// always carries. Header-only and free of I/O, like payload_format.h.
//
// Placement: the last frame of the blob, right before the trailer. The packer
// compresses and writes frames as they come and knows the index only at the
// end; a reader finds it from the blob's end through the foot.
//
// Layout, little-endian:
//   u32 skippable magic PAYLOAD_INDEX_FRAME_MAGIC, u32 content length, then
//   head    tag "ZXIX", u8 version, u8 flags, u16 zero, u32 frame count,
//           u32 entry count (the manifest's), u64 stream length
//   frames  frame count records of 40 bytes: u64 compressed offset (from the
//           blob's first byte), u64 compressed size, u64 decoded size, u32
//           entry that holds the frame's first byte (the entry count for the
//           end marker), u32 that entry's offset among the manifest's
//           entries, u64 offset within the entry's content (0: the frame
//           starts at the record's first byte; a frame starts inside a record
//           only inside its content, never in its name, flags or size)
//   foot    u32 length of the whole index frame, tag "ZXIX"
// The first frame follows the manifest and the metadata frames after it,
// each next one the one before, and the last ends where the index begins. A
// reader that meets another version ignores the index.
//
// Flag PAYLOAD_INDEX_ORDER_FREE: no name occurs twice and no name is a
// directory of another, so no record changes what another one writes and
// frames may be unpacked in any order. Without it only the stream order is
// right.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "format/entry_metadata.h"
#include "format/payload_format.h"

constexpr uint32_t PAYLOAD_INDEX_FRAME_MAGIC = 0x184D2A5A;
constexpr unsigned char PAYLOAD_INDEX_TAG[4] = {'Z', 'X', 'I', 'X'};
constexpr uint8_t PAYLOAD_INDEX_VERSION = 1;
constexpr uint8_t PAYLOAD_INDEX_ORDER_FREE = 1;

// The window of any frame of an indexed payload, at most: a launcher that
// decodes on 8 threads holds one window on each.
constexpr int PAYLOAD_INDEX_WINDOW_LOG_MAX = 22;

constexpr size_t INDEX_HEAD_SIZE = 24;
constexpr size_t INDEX_FRAME_RECORD_SIZE = 40;
constexpr size_t INDEX_FOOT_SIZE = 8;

struct IndexFrame {
  uint64_t compressedOffset;
  uint64_t compressedSize;
  uint64_t decodedSize;
  uint32_t firstEntry;
  uint32_t manifestOffset;
  uint64_t contentOffset;
};

// A found index: views into the blob.
struct PayloadIndex {
  const unsigned char* frames;
  ManifestCursor manifest;  // on the first entry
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

// --- writing -------------------------------------------------------------

inline void encodeIndexFrameRecord(unsigned char* out, const IndexFrame& frame) {
  storeLittleEndian64(out, frame.compressedOffset);
  storeLittleEndian64(out + 8, frame.compressedSize);
  storeLittleEndian64(out + 16, frame.decodedSize);
  storeLittleEndian32(out + 24, frame.firstEntry);
  storeLittleEndian32(out + 28, frame.manifestOffset);
  storeLittleEndian64(out + 32, frame.contentOffset);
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
  storeLittleEndian64(head + 16, streamLength);
}

inline void encodeIndexFoot(unsigned char* out, uint32_t indexFrameLength) {
  storeLittleEndian32(out, indexFrameLength);
  memcpy(out + 4, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG);
}

// --- reading -------------------------------------------------------------

inline IndexFrame indexFrameAt(const PayloadIndex& index, uint32_t i) {
  const unsigned char* record = index.frames + static_cast<size_t>(i) * INDEX_FRAME_RECORD_SIZE;
  IndexFrame frame;
  frame.compressedOffset = loadLittleEndian64(record);
  frame.compressedSize = loadLittleEndian64(record + 8);
  frame.decodedSize = loadLittleEndian64(record + 16);
  frame.firstEntry = loadLittleEndian32(record + 24);
  frame.manifestOffset = loadLittleEndian32(record + 28);
  frame.contentOffset = loadLittleEndian64(record + 32);
  return frame;
}

// The manifest from the entry of a frame's start on.
inline ManifestCursor manifestFrom(const PayloadIndex& index, const IndexFrame& frame) {
  ManifestCursor cursor = index.manifest;
  cursor.next += frame.manifestOffset;
  cursor.entriesLeft = index.entryCount - frame.firstEntry;
  return cursor;
}

// A manifest entry that a record can have: a name without NUL, a link
// target of 1 to 1023 bytes, a record length that fits 64 bits.
inline bool manifestEntryFitsARecord(const ManifestEntry& entry) {
  if (memchr(entry.name, 0, entry.nameLength) != nullptr) return false;
  if ((entry.flags & ENTRY_FLAG_SYMLINK) != 0) {
    return entry.size != 0 && entry.size <= ENTRY_STRING_MAX;
  }
  return entry.size <= UINT64_MAX - entryRecordLength(entry.nameLength, entry.flags, 0);
}

namespace payload_index_detail {

inline bool addWithoutOverflow(uint64_t a, uint64_t b, uint64_t* sum) {
  *sum = a + b;
  return *sum >= a;
}

// Every frame lies right after the one before it, from the manifest up to
// the index, and the decoded sizes add up to the stream length.
inline bool framesTileTheBlob(const PayloadIndex& index, uint64_t firstOffset) {
  uint64_t expectedOffset = firstOffset;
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

// The record state of every frame agrees with where the manifest puts the
// frame's first byte.
inline bool recordStatesMatchManifest(const PayloadIndex& index) {
  ManifestCursor cursor = index.manifest;
  if (cursor.entriesLeft != index.entryCount) return false;
  uint32_t nextFrame = 0;
  uint64_t frameStart = 0;
  uint64_t recordStart = 0;
  for (uint32_t entry = 0; entry <= index.entryCount; ++entry) {
    uint64_t manifestOffset = static_cast<uint64_t>(cursor.next - index.manifest.next);
    bool endMarker = entry == index.entryCount;
    uint64_t recordLength = 1;
    uint64_t headerLength = 1;
    bool link = false;
    if (!endMarker) {
      ManifestEntry found;
      if (!nextManifestEntry(&cursor, &found) || !manifestEntryFitsARecord(found)) return false;
      recordLength = entryRecordLength(found.nameLength, found.flags, found.size);
      headerLength = entryRecordHeaderLength(found.nameLength, found.flags);
      link = (found.flags & ENTRY_FLAG_SYMLINK) != 0;
    }
    uint64_t recordEnd = 0;
    if (!addWithoutOverflow(recordStart, recordLength, &recordEnd)) return false;
    while (nextFrame < index.frameCount && frameStart < recordEnd) {
      IndexFrame frame = indexFrameAt(index, nextFrame);
      if (frame.firstEntry != entry || frame.manifestOffset != manifestOffset) return false;
      uint64_t into = frameStart - recordStart;
      if (into == 0) {
        if (frame.contentOffset != 0) return false;
      } else if (endMarker || link || into <= headerLength ||
                 frame.contentOffset != into - headerLength) {
        return false;
      }
      frameStart += frame.decodedSize;
      ++nextFrame;
    }
    recordStart = recordEnd;
  }
  return nextFrame == index.frameCount && recordStart == index.streamLength;
}

}  // namespace payload_index_detail

// Finds the index before the trailer of blob and checks it against itself,
// the blob and the manifest after the magic. The manifest's entries (decoded,
// when compressed) are asked for only once an index of this version is
// there: manifestOf(&cursor) is false when the blob has none. Fills *index
// only for Valid.
template <typename ManifestSource>
inline IndexStatus readPayloadIndex(const unsigned char* blob, uint64_t blobSize,
                                    const ManifestSource& manifestOf, PayloadIndex* index) {
  using namespace payload_index_detail;
  const uint64_t least = PAYLOAD_MAGIC_SIZE + SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE +
                         INDEX_FOOT_SIZE + PAYLOAD_TRAILER_SIZE;
  if (blobSize < least) return IndexStatus::Absent;
  uint64_t indexEnd = blobSize - PAYLOAD_TRAILER_SIZE;
  const unsigned char* foot = blob + indexEnd - INDEX_FOOT_SIZE;
  if (memcmp(foot + 4, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG) != 0) {
    return IndexStatus::Absent;
  }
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
  found.streamLength = loadLittleEndian64(head + 16);
  found.indexOffset = indexOffset;
  uint64_t frameTable = static_cast<uint64_t>(found.frameCount) * INDEX_FRAME_RECORD_SIZE;
  if (found.frameCount == 0 ||
      frameTable != frameLength - SKIPPABLE_HEADER_SIZE - INDEX_HEAD_SIZE - INDEX_FOOT_SIZE) {
    return IndexStatus::Damaged;
  }
  found.frames = head + INDEX_HEAD_SIZE;
  ManifestFrame manifestFrame;
  if (locateManifest(blob + PAYLOAD_MAGIC_SIZE, indexOffset - PAYLOAD_MAGIC_SIZE, &manifestFrame) !=
          ManifestStatus::Found ||
      !manifestOf(&found.manifest)) {
    return IndexStatus::Damaged;
  }
  // Later metadata frames (format/interpreter_fill.h) sit between the
  // manifest and the first frame of the stream.
  uint64_t manifestEnd = static_cast<uint64_t>(manifestFrame.end - blob);
  uint64_t firstFrame =
      manifestEnd + metadataFramesLength(manifestFrame.end, indexOffset - manifestEnd);
  if (!framesTileTheBlob(found, firstFrame) || !recordStatesMatchManifest(found)) {
    return IndexStatus::Damaged;
  }
  *index = found;
  return IndexStatus::Valid;
}

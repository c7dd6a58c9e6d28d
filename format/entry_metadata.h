// Metadata beside the entry stream: the manifest of every entry (name, kind,
// size) and, when packed with kept times, each file's modification time.
// It is one zstd skippable frame right after the magic, so every reader of
// the entry stream passes over it, and a payload without it unpacks as
// before. Header-only and free of I/O, for the launcher and the tool alike;
// decoding a compressed manifest is the reader's (it owns the memory).
//
// Frame: u32 LE ENTRY_METADATA_FRAME_MAGIC, u32 LE content length, content:
//   "ZMAN", u8 version, u8 flags (bit 0: times; bit 1: code filtered,
//   which the payload's code filter frame must go with, format/code_filter.h),
//   u16 zero,
//   u32 LE entry count, then
//     version 1: the entries themselves;
//     version 2: u64 LE length of the entries, then one zstd frame that
//       decodes to exactly that many bytes and fills the rest of the frame.
//   Each entry, in stream order:
//     u16 LE name length, the name (no NUL), u8 entry flags, u64 LE size
//     (a link: its target's length), and with times i64 LE seconds and
//     u32 LE nanoseconds (zero for a link).
// Other tags may follow the manifest's in later frames of the same magic.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "format/payload_format.h"

constexpr uint32_t ENTRY_METADATA_FRAME_MAGIC = 0x184D2A5E;
constexpr size_t SKIPPABLE_HEADER_SIZE = 8;
constexpr unsigned char MANIFEST_TAG[4] = {'Z', 'M', 'A', 'N'};
// Version 1 stores the entries; version 2, which the packer writes,
// compresses them.
constexpr unsigned char MANIFEST_VERSION_STORED = 1;
constexpr unsigned char MANIFEST_VERSION = 2;
constexpr unsigned char MANIFEST_FLAG_TIMES = 1;
// Set only in a version 2 manifest: launchers from before the code filter
// refuse one, so none of them writes converted code as it is.
constexpr unsigned char MANIFEST_FLAG_CODE_FILTERED = 2;
constexpr size_t MANIFEST_HEADER_SIZE = 12;
// Of the version and the flags in the frame.
constexpr size_t MANIFEST_VERSION_AT = SKIPPABLE_HEADER_SIZE + 4;
constexpr size_t MANIFEST_FLAGS_AT = SKIPPABLE_HEADER_SIZE + 5;
constexpr size_t MANIFEST_LENGTH_SIZE = 8;
// Entries of a compressed manifest, at most: as many as a stored one holds.
constexpr uint64_t MANIFEST_ENTRIES_MAX = UINT32_MAX - MANIFEST_HEADER_SIZE;
// Bytes a compressed manifest decodes to, at most, for each byte of its zstd
// frame. The names of a tree compress to about 750 to 1 at the most (100,000
// names of 1,000 bytes that differ in a counter); a frame that claims more is
// a bomb, a few kilobytes of runs that decode to gigabytes, refused before
// any memory is taken for it.
constexpr uint64_t MANIFEST_RATIO_MAX = 4096;

struct ManifestEntry {
  const char* name;  // not terminated
  size_t nameLength;
  unsigned char flags;
  uint64_t size;
  bool hasTime;
  int64_t seconds;
  uint32_t nanoseconds;
};

// Reads entries one after another from a manifest found by locateManifest (decoded, when
// compressed).
struct ManifestCursor {
  const unsigned char* next;
  const unsigned char* end;
  uint32_t entriesLeft;
  bool withTimes;
};

inline size_t manifestEntrySize(size_t nameLength, bool withTimes) {
  return 2 + nameLength + 1 + 8 + (withTimes ? 12 : 0);
}

// The manifest frame as found: its entries are at `body` (a stored one) or
// are what `body` decodes to (a compressed one, decodedLength bytes).
struct ManifestFrame {
  unsigned char version;
  bool withTimes;
  bool codeFiltered;
  uint32_t entryCount;
  const unsigned char* body;
  uint64_t bodyLength;
  uint64_t decodedLength;
  const unsigned char* end;  // the frame's end
};

enum class ManifestStatus {
  Absent,          // the payload does not begin with a manifest
  OtherVersion,    // a manifest this reader does not know
  Damaged,         // one whose lengths contradict each other or the payload
  Overcompressed,  // a compressed one that claims more than MANIFEST_RATIO_MAX
  Found,
};

inline bool manifestIsCompressed(const ManifestFrame& frame) {
  return frame.version == MANIFEST_VERSION;
}

// The manifest at the start of the payload (the bytes after the magic).
// Fills *frame only for Found (and Overcompressed, for its lengths); a
// compressed manifest is then one whose declared length its entry count and
// its frame's length allow, nothing decoded yet.
inline ManifestStatus locateManifest(const unsigned char* afterMagic, uint64_t length,
                                     ManifestFrame* frame) {
  if (length < SKIPPABLE_HEADER_SIZE + sizeof MANIFEST_TAG) return ManifestStatus::Absent;
  if (loadLittleEndian32(afterMagic) != ENTRY_METADATA_FRAME_MAGIC) return ManifestStatus::Absent;
  const unsigned char* start = afterMagic + SKIPPABLE_HEADER_SIZE;
  if (memcmp(start, MANIFEST_TAG, sizeof MANIFEST_TAG) != 0) return ManifestStatus::Absent;
  uint64_t content = loadLittleEndian32(afterMagic + 4);
  if (content < MANIFEST_HEADER_SIZE || content > length - SKIPPABLE_HEADER_SIZE) {
    return ManifestStatus::Damaged;
  }
  unsigned char version = start[4];
  if (version != MANIFEST_VERSION_STORED && version != MANIFEST_VERSION) {
    return ManifestStatus::OtherVersion;
  }
  ManifestFrame found;
  found.version = version;
  found.withTimes = (start[5] & MANIFEST_FLAG_TIMES) != 0;
  found.codeFiltered = (start[5] & MANIFEST_FLAG_CODE_FILTERED) != 0;
  found.entryCount = loadLittleEndian32(start + 8);
  found.end = start + content;
  found.body = start + MANIFEST_HEADER_SIZE;
  found.bodyLength = content - MANIFEST_HEADER_SIZE;
  found.decodedLength = found.bodyLength;
  if (version == MANIFEST_VERSION) {
    if (found.bodyLength <= MANIFEST_LENGTH_SIZE) return ManifestStatus::Damaged;
    found.decodedLength = loadLittleEndian64(found.body);
    found.body += MANIFEST_LENGTH_SIZE;
    found.bodyLength -= MANIFEST_LENGTH_SIZE;
    uint64_t least =
        static_cast<uint64_t>(found.entryCount) * manifestEntrySize(1, found.withTimes);
    uint64_t most = static_cast<uint64_t>(found.entryCount) *
                    manifestEntrySize(ENTRY_STRING_MAX, found.withTimes);
    if (found.decodedLength < least || found.decodedLength > most ||
        found.decodedLength > MANIFEST_ENTRIES_MAX) {
      return ManifestStatus::Damaged;
    }
    if (found.decodedLength > found.bodyLength * MANIFEST_RATIO_MAX) {
      *frame = found;
      return ManifestStatus::Overcompressed;
    }
  }
  *frame = found;
  return ManifestStatus::Found;
}

// A cursor on the first entry: `entries` is the frame's body for a stored
// manifest, the decodedLength bytes it decoded to for a compressed one.
inline ManifestCursor manifestCursorOver(const ManifestFrame& frame, const unsigned char* entries) {
  ManifestCursor cursor;
  cursor.next = entries;
  cursor.end = entries + frame.decodedLength;
  cursor.entriesLeft = frame.entryCount;
  cursor.withTimes = frame.withTimes;
  return cursor;
}

// The bytes of the metadata frames that begin at `at` one after another
// (the manifest's, and those that follow it), up to the first frame of
// another magic or one that does not fit in length.
inline uint64_t metadataFramesLength(const unsigned char* at, uint64_t length) {
  uint64_t used = 0;
  while (length - used >= SKIPPABLE_HEADER_SIZE &&
         loadLittleEndian32(at + used) == ENTRY_METADATA_FRAME_MAGIC) {
    uint64_t frame = SKIPPABLE_HEADER_SIZE + loadLittleEndian32(at + used + 4);
    if (frame > length - used) break;
    used += frame;
  }
  return used;
}

// False at the end of the manifest or at an entry that does not fit in it.
inline bool nextManifestEntry(ManifestCursor* cursor, ManifestEntry* entry) {
  if (cursor->entriesLeft == 0) return false;
  size_t left = static_cast<size_t>(cursor->end - cursor->next);
  if (left < 2) return false;
  size_t nameLength = loadLittleEndian16(cursor->next);
  size_t size = manifestEntrySize(nameLength, cursor->withTimes);
  if (nameLength == 0 || nameLength > ENTRY_STRING_MAX || size > left) return false;
  const unsigned char* at = cursor->next + 2;
  entry->name = reinterpret_cast<const char*>(at);
  entry->nameLength = nameLength;
  at += nameLength;
  entry->flags = *at++;
  entry->size = loadLittleEndian64(at);
  at += 8;
  entry->hasTime = cursor->withTimes;
  entry->seconds = 0;
  entry->nanoseconds = 0;
  if (cursor->withTimes) {
    entry->seconds = static_cast<int64_t>(loadLittleEndian64(at));
    entry->nanoseconds = loadLittleEndian32(at + 8);
  }
  cursor->next += size;
  --cursor->entriesLeft;
  return true;
}

// The entry's name as a C string in `name` (ENTRY_NAME_SIZE bytes); false,
// with `name` empty, for a name that does not fit.
inline bool copyEntryName(const ManifestEntry& entry, char* name) {
  if (entry.nameLength > ENTRY_STRING_MAX) {
    name[0] = '\0';
    return false;
  }
  memcpy(name, entry.name, entry.nameLength);
  name[entry.nameLength] = '\0';
  return true;
}

// The manifest's header (MANIFEST_HEADER_SIZE bytes after the skippable
// frame's); a stored manifest's entries follow, appended with
// storeManifestEntry, a compressed one's length and frame. finishManifest
// fills in the frame's length.
inline void storeManifestHeader(unsigned char* out, unsigned char version, bool withTimes,
                                uint32_t entryCount) {
  storeLittleEndian32(out, ENTRY_METADATA_FRAME_MAGIC);
  storeLittleEndian32(out + 4, 0);
  unsigned char* header = out + SKIPPABLE_HEADER_SIZE;
  memcpy(header, MANIFEST_TAG, sizeof MANIFEST_TAG);
  header[4] = version;
  header[5] = withTimes ? MANIFEST_FLAG_TIMES : 0;
  header[6] = 0;
  header[7] = 0;
  storeLittleEndian32(header + 8, entryCount);
}

inline void storeManifestEntry(unsigned char* out, const ManifestEntry& entry) {
  storeLittleEndian16(out, static_cast<uint16_t>(entry.nameLength));
  memcpy(out + 2, entry.name, entry.nameLength);
  unsigned char* at = out + 2 + entry.nameLength;
  *at++ = entry.flags;
  storeLittleEndian64(at, entry.size);
  if (entry.hasTime) {
    storeLittleEndian64(at + 8, static_cast<uint64_t>(entry.seconds));
    storeLittleEndian32(at + 16, entry.nanoseconds);
  }
}

// Marks the manifest of a payload whose code is stored converted.
inline void markManifestCodeFiltered(unsigned char* out) {
  out[MANIFEST_FLAGS_AT] |= MANIFEST_FLAG_CODE_FILTERED;
}

// Sets the content length once the whole frame (frameSize bytes) is written.
inline void finishManifest(unsigned char* out, size_t frameSize) {
  storeLittleEndian32(out + 4, static_cast<uint32_t>(frameSize - SKIPPABLE_HEADER_SIZE));
}

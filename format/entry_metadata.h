// Metadata beside the entry stream: the manifest of every entry (name, kind,
// size) and, when packed with kept times, each file's modification time.
// It is one zstd skippable frame right after the magic, so every reader of
// the entry stream passes over it, and a payload without it unpacks as
// before. Header-only and free of I/O, for the launcher and the tool alike.
//
// Frame: u32 LE ENTRY_METADATA_FRAME_MAGIC, u32 LE content length, content:
//   "ZMAN", u8 version (1), u8 flags (bit 0: times), u16 zero,
//   u32 LE entry count, then per entry in stream order:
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
constexpr unsigned char MANIFEST_VERSION = 1;
constexpr unsigned char MANIFEST_FLAG_TIMES = 1;
constexpr size_t MANIFEST_HEADER_SIZE = 12;

struct ManifestEntry {
  const char* name;  // not terminated
  size_t nameLength;
  unsigned char flags;
  uint64_t size;
  bool hasTime;
  int64_t seconds;
  uint32_t nanoseconds;
};

// Reads entries one after another from a manifest found by findManifest.
struct ManifestCursor {
  const unsigned char* next;
  const unsigned char* end;
  uint32_t entriesLeft;
  bool withTimes;
};

inline size_t manifestEntrySize(size_t nameLength, bool withTimes) {
  return 2 + nameLength + 1 + 8 + (withTimes ? 12 : 0);
}

// True when the payload (the bytes after the magic) begins with a manifest;
// the cursor then stands on its first entry.
inline bool findManifest(const unsigned char* afterMagic, uint64_t length, ManifestCursor* cursor) {
  if (length < SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE) return false;
  if (loadLittleEndian32(afterMagic) != ENTRY_METADATA_FRAME_MAGIC) return false;
  uint64_t content = loadLittleEndian32(afterMagic + 4);
  if (content < MANIFEST_HEADER_SIZE || content > length - SKIPPABLE_HEADER_SIZE) return false;
  const unsigned char* start = afterMagic + SKIPPABLE_HEADER_SIZE;
  if (memcmp(start, MANIFEST_TAG, sizeof MANIFEST_TAG) != 0) return false;
  if (start[4] != MANIFEST_VERSION) return false;
  cursor->withTimes = (start[5] & MANIFEST_FLAG_TIMES) != 0;
  cursor->entriesLeft = loadLittleEndian32(start + 8);
  cursor->next = start + MANIFEST_HEADER_SIZE;
  cursor->end = start + content;
  return true;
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

// The manifest's header; entries are appended with storeManifestEntry and
// the frame's length fields filled in by finishManifest.
inline void storeManifestHeader(unsigned char* out, bool withTimes, uint32_t entryCount) {
  storeLittleEndian32(out, ENTRY_METADATA_FRAME_MAGIC);
  storeLittleEndian32(out + 4, 0);
  unsigned char* header = out + SKIPPABLE_HEADER_SIZE;
  memcpy(header, MANIFEST_TAG, sizeof MANIFEST_TAG);
  header[4] = MANIFEST_VERSION;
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

// Sets the content length once the whole frame (frameSize bytes) is written.
inline void finishManifest(unsigned char* out, size_t frameSize) {
  storeLittleEndian32(out + 4, static_cast<uint32_t>(frameSize - SKIPPABLE_HEADER_SIZE));
}

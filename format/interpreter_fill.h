// The interpreter fill: which unpacked files get the path of a loader that
// the payload carries written into their PT_INTERP field. That path is known
// only once a run has chosen its directory, so the packer reserves the field
// (INTERPRETER_FIELD_SIZE bytes, the most the kernel reads) and stores the
// placeholder there; whoever writes the tree writes
// "<directory>/<loader name>" and a NUL at each recorded offset after the
// file's content. Header-only and free of I/O, like entry_metadata.h.
//
// Frame, right after the manifest frame and of the same magic:
//   u32 LE ENTRY_METADATA_FRAME_MAGIC, u32 LE content length, content:
//   "ZINT", u8 version (1), u16 LE loader name length, the loader's entry
//   name (no NUL), u32 LE record count, then per filled file, in ascending
//   entry order:
//     u32 LE entry index (stream order, 0 = the first record), u64 LE offset
//     of the field inside the file, u32 LE field size (NUL included).
// Each record names a regular file of the manifest and a field that lies
// inside it; the loader is a regular file of the manifest too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "format/entry_metadata.h"
#include "format/payload_format.h"

constexpr unsigned char INTERPRETER_FILL_TAG[4] = {'Z', 'I', 'N', 'T'};
constexpr unsigned char INTERPRETER_FILL_VERSION = 1;
constexpr size_t INTERPRETER_FILL_HEAD_SIZE = 4 + 1 + 2;  // tag, version, name length
constexpr size_t INTERPRETER_FILL_COUNT_SIZE = 4;
constexpr size_t INTERPRETER_FILL_RECORD_SIZE = 4 + 8 + 4;

// PATH_MAX: the kernel reads an interpreter's path into that many bytes.
constexpr uint32_t INTERPRETER_FIELD_SIZE = 4096;
// A field holds at least one byte of path and its NUL.
constexpr uint32_t INTERPRETER_FIELD_SIZE_MIN = 2;

// What a packed field holds until it is filled, padded with NUL: a path no
// system has, so that an unfilled file fails to start instead of running on
// another loader.
constexpr char INTERPRETER_PLACEHOLDER[] = "/.zolvar/interpreter-not-filled";

struct InterpreterFillRecord {
  uint32_t entryIndex;
  uint64_t offset;
  uint32_t fieldSize;
};

// A found fill frame; records are read one after another with
// nextInterpreterFillRecord.
struct InterpreterFillCursor {
  const char* loaderName;  // not terminated
  size_t loaderNameLength;
  const unsigned char* next;
  uint32_t recordsLeft;
  uint32_t recordCount;
  uint64_t nextLeastIndex;        // records are in strictly ascending entry order
  bool refused;                   // a record was out of order or too small
  const unsigned char* frameEnd;  // where the next frame of the blob begins
};

enum class InterpreterFillStatus {
  Absent,   // no fill frame: nothing to fill
  Damaged,  // a fill frame that cannot be read, or of another version
  Valid,
};

inline size_t interpreterFillFrameSize(size_t loaderNameLength, uint32_t recordCount) {
  return SKIPPABLE_HEADER_SIZE + INTERPRETER_FILL_HEAD_SIZE + loaderNameLength +
         INTERPRETER_FILL_COUNT_SIZE +
         static_cast<size_t>(recordCount) * INTERPRETER_FILL_RECORD_SIZE;
}

// --- reading -------------------------------------------------------------

// The fill frame at frame (length bytes of the blob from there on): Absent
// when no metadata frame with the fill's tag begins there.
inline InterpreterFillStatus findInterpreterFillFrame(const unsigned char* frame, uint64_t length,
                                                      InterpreterFillCursor* cursor) {
  if (length < SKIPPABLE_HEADER_SIZE + sizeof INTERPRETER_FILL_TAG) {
    return InterpreterFillStatus::Absent;
  }
  if (loadLittleEndian32(frame) != ENTRY_METADATA_FRAME_MAGIC) return InterpreterFillStatus::Absent;
  const unsigned char* content = frame + SKIPPABLE_HEADER_SIZE;
  if (memcmp(content, INTERPRETER_FILL_TAG, sizeof INTERPRETER_FILL_TAG) != 0) {
    return InterpreterFillStatus::Absent;
  }
  uint64_t contentLength = loadLittleEndian32(frame + 4);
  if (contentLength > length - SKIPPABLE_HEADER_SIZE ||
      contentLength < INTERPRETER_FILL_HEAD_SIZE + INTERPRETER_FILL_COUNT_SIZE) {
    return InterpreterFillStatus::Damaged;
  }
  if (content[4] != INTERPRETER_FILL_VERSION) return InterpreterFillStatus::Damaged;
  size_t nameLength = loadLittleEndian16(content + 5);
  if (nameLength == 0 || nameLength > ENTRY_STRING_MAX ||
      contentLength < INTERPRETER_FILL_HEAD_SIZE + nameLength + INTERPRETER_FILL_COUNT_SIZE) {
    return InterpreterFillStatus::Damaged;
  }
  const char* name = reinterpret_cast<const char*>(content + INTERPRETER_FILL_HEAD_SIZE);
  if (memchr(name, 0, nameLength) != nullptr) return InterpreterFillStatus::Damaged;
  const unsigned char* countAt = content + INTERPRETER_FILL_HEAD_SIZE + nameLength;
  uint32_t count = loadLittleEndian32(countAt);
  uint64_t recordBytes =
      contentLength - INTERPRETER_FILL_HEAD_SIZE - nameLength - INTERPRETER_FILL_COUNT_SIZE;
  if (recordBytes != static_cast<uint64_t>(count) * INTERPRETER_FILL_RECORD_SIZE) {
    return InterpreterFillStatus::Damaged;
  }
  cursor->loaderName = name;
  cursor->loaderNameLength = nameLength;
  cursor->next = countAt + INTERPRETER_FILL_COUNT_SIZE;
  cursor->recordsLeft = count;
  cursor->recordCount = count;
  cursor->nextLeastIndex = 0;
  cursor->refused = false;
  cursor->frameEnd = content + contentLength;
  return InterpreterFillStatus::Valid;
}

// The fill frame of a payload, from the bytes after its magic (as
// locateManifest takes them): the frame right after the manifest.
inline InterpreterFillStatus findInterpreterFill(const unsigned char* afterMagic, uint64_t length,
                                                 InterpreterFillCursor* cursor) {
  ManifestFrame manifest;
  if (locateManifest(afterMagic, length, &manifest) != ManifestStatus::Found) {
    return InterpreterFillStatus::Absent;
  }
  uint64_t used = static_cast<uint64_t>(manifest.end - afterMagic);
  return findInterpreterFillFrame(manifest.end, length - used, cursor);
}

// False at the end, or at a record out of order or with a field too small
// (the cursor is then refused and says nothing more).
inline bool nextInterpreterFillRecord(InterpreterFillCursor* cursor,
                                      InterpreterFillRecord* record) {
  if (cursor->recordsLeft == 0) return false;
  const unsigned char* at = cursor->next;
  record->entryIndex = loadLittleEndian32(at);
  record->offset = loadLittleEndian64(at + 4);
  record->fieldSize = loadLittleEndian32(at + 12);
  if (record->entryIndex < cursor->nextLeastIndex ||
      record->fieldSize < INTERPRETER_FIELD_SIZE_MIN) {
    cursor->recordsLeft = 0;
    cursor->refused = true;
    return false;
  }
  cursor->nextLeastIndex = static_cast<uint64_t>(record->entryIndex) + 1;
  cursor->next += INTERPRETER_FILL_RECORD_SIZE;
  --cursor->recordsLeft;
  return true;
}

// True when every record reads, names a regular file of the manifest and
// holds its field inside that file, and the loader is a regular file of the
// manifest. Both cursors are copies; the caller's stay where they were.
inline bool interpreterFillMatchesManifest(InterpreterFillCursor fill, ManifestCursor manifest) {
  InterpreterFillRecord record{};
  bool haveRecord = nextInterpreterFillRecord(&fill, &record);
  bool loaderFound = false;
  ManifestEntry entry;
  for (uint32_t index = 0; nextManifestEntry(&manifest, &entry); ++index) {
    bool file = (entry.flags & ENTRY_FLAG_SYMLINK) == 0;
    if (file && entry.nameLength == fill.loaderNameLength &&
        memcmp(entry.name, fill.loaderName, entry.nameLength) == 0) {
      loaderFound = true;
    }
    if (!haveRecord || record.entryIndex != index) continue;
    if (!file || record.offset > entry.size || record.fieldSize > entry.size - record.offset) {
      return false;
    }
    haveRecord = nextInterpreterFillRecord(&fill, &record);
  }
  // A record left over names no entry, or one that did not read.
  return loaderFound && !haveRecord && !fill.refused && manifest.entriesLeft == 0;
}

// The fill frame of a payload (findInterpreterFill), Damaged also when it
// does not match the payload's manifest, whose entries `manifest` reads
// (interpreterFillMatchesManifest). The manifest is asked for only when
// there is a fill: manifestOf(&cursor) is false when it cannot be
// read.
template <typename ManifestSource>
inline InterpreterFillStatus findMatchingInterpreterFill(const unsigned char* afterMagic,
                                                         uint64_t length,
                                                         InterpreterFillCursor* cursor,
                                                         const ManifestSource& manifestOf) {
  InterpreterFillStatus status = findInterpreterFill(afterMagic, length, cursor);
  if (status != InterpreterFillStatus::Valid) return status;
  ManifestCursor manifest;
  if (!manifestOf(&manifest) || !interpreterFillMatchesManifest(*cursor, manifest)) {
    return InterpreterFillStatus::Damaged;
  }
  return InterpreterFillStatus::Valid;
}

// The smallest field of the frame (UINT32_MAX without records).
inline uint32_t smallestInterpreterField(InterpreterFillCursor fill) {
  uint32_t smallest = UINT32_MAX;
  InterpreterFillRecord record;
  while (nextInterpreterFillRecord(&fill, &record)) {
    if (record.fieldSize < smallest) smallest = record.fieldSize;
  }
  return smallest;
}

// Whether "<directory>/<loader name>" and its NUL fit the smallest field.
inline bool interpreterPathFits(size_t directoryLength, size_t loaderNameLength,
                                uint32_t smallestField) {
  return directoryLength + 1 + loaderNameLength + 1 <= smallestField;
}

inline bool interpreterPathFits(const char* directory, const InterpreterFillCursor& fill) {
  return interpreterPathFits(strlen(directory), fill.loaderNameLength,
                             smallestInterpreterField(fill));
}

// --- writing -------------------------------------------------------------

// The frame header, the head, the loader's name and the count; the records
// follow at interpreterFillFrameSize(loaderNameLength, 0).
inline void storeInterpreterFillHead(unsigned char* out, const char* loaderName,
                                     size_t loaderNameLength, uint32_t recordCount) {
  size_t frameSize = interpreterFillFrameSize(loaderNameLength, recordCount);
  storeLittleEndian32(out, ENTRY_METADATA_FRAME_MAGIC);
  storeLittleEndian32(out + 4, static_cast<uint32_t>(frameSize - SKIPPABLE_HEADER_SIZE));
  unsigned char* content = out + SKIPPABLE_HEADER_SIZE;
  memcpy(content, INTERPRETER_FILL_TAG, sizeof INTERPRETER_FILL_TAG);
  content[4] = INTERPRETER_FILL_VERSION;
  storeLittleEndian16(content + 5, static_cast<uint16_t>(loaderNameLength));
  memcpy(content + INTERPRETER_FILL_HEAD_SIZE, loaderName, loaderNameLength);
  storeLittleEndian32(content + INTERPRETER_FILL_HEAD_SIZE + loaderNameLength, recordCount);
}

inline void storeInterpreterFillRecord(unsigned char* out, const InterpreterFillRecord& record) {
  storeLittleEndian32(out, record.entryIndex);
  storeLittleEndian64(out + 4, record.offset);
  storeLittleEndian32(out + 12, record.fieldSize);
}

// A packed field: the placeholder, then NUL to the field's end.
inline void storeInterpreterPlaceholder(unsigned char* field, uint32_t fieldSize) {
  memset(field, 0, fieldSize);
  size_t length = sizeof INTERPRETER_PLACEHOLDER - 1;
  if (length > fieldSize - 1) length = fieldSize - 1;
  memcpy(field, INTERPRETER_PLACEHOLDER, length);
}

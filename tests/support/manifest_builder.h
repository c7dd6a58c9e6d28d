// A manifest frame (format/entry_metadata.h) of given entries, without
// times, for tests of the readers that take it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "format/entry_metadata.h"

struct ManifestTestEntry {
  unsigned char flags;
  std::string name;
  uint64_t size;
};

inline std::string manifestFrameOf(const std::vector<ManifestTestEntry>& entries) {
  size_t size = SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE;
  for (const ManifestTestEntry& entry : entries)
    size += manifestEntrySize(entry.name.size(), false);
  std::string frame(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeManifestHeader(out, MANIFEST_VERSION_STORED, false, static_cast<uint32_t>(entries.size()));
  size_t at = SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE;
  for (const ManifestTestEntry& entry : entries) {
    ManifestEntry stored{
        entry.name.data(), entry.name.size(), entry.flags, entry.size, false, 0, 0};
    storeManifestEntry(out + at, stored);
    at += manifestEntrySize(entry.name.size(), false);
  }
  finishManifest(out, frame.size());
  return frame;
}

// A stored manifest at the start of afterMagic, as the readers of the
// payload find one: false for none, another version or a compressed one.
inline bool findStoredManifest(const unsigned char* afterMagic, uint64_t length,
                               ManifestCursor* cursor) {
  ManifestFrame frame;
  if (locateManifest(afterMagic, length, &frame) != ManifestStatus::Found ||
      manifestIsCompressed(frame)) {
    return false;
  }
  *cursor = manifestCursorOver(frame, frame.body);
  return true;
}

// The same as a manifest source of the format's readers.
struct StoredManifestOf {
  const unsigned char* afterMagic;
  uint64_t length;
  bool operator()(ManifestCursor* cursor) const {
    return findStoredManifest(afterMagic, length, cursor);
  }
};

// The manifest of a payload (format/entry_metadata.h) as the tool reads it:
// found in the metadata frames after the magic and, when compressed,
// decoded into memory of its own.
#pragma once

#include <string>
#include <vector>

#include "format/entry_metadata.h"

class PayloadManifest {
 public:
  // Reads the manifest at the start of metadata (the bytes after the magic,
  // e.g. readEntryMetadata's); none when there is none. Throws ToolError,
  // naming path, for a manifest of another version or one that is damaged.
  PayloadManifest(const std::vector<unsigned char>& metadata, const std::string& path);

  bool present() const {
    return present_;
  }
  bool withTimes() const {
    return withTimes_;
  }
  unsigned char version() const {
    return version_;
  }
  // On the first entry; only when present().
  ManifestCursor cursor() const;
  // The same as a manifest source of the format's readers: false when the
  // payload has none.
  bool operator()(ManifestCursor* cursor) const {
    if (present_) *cursor = this->cursor();
    return present_;
  }

 private:
  bool present_ = false;
  bool withTimes_ = false;
  unsigned char version_ = 0;
  uint32_t entryCount_ = 0;
  std::vector<unsigned char> entries_;
};

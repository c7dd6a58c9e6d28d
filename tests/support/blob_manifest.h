// The manifest of a whole blob ("QOV", the metadata frames, ...) with its
// entries decoded by zstd directly, apart from the readers under test, for
// tests that look into indexes and manifests.
#pragma once

#include <stddef.h>
#include <string.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"

class BlobManifest {
 public:
  BlobManifest(const unsigned char* blob, size_t size) {
    if (size < PAYLOAD_MAGIC_SIZE) return;
    present_ = locateManifest(blob + PAYLOAD_MAGIC_SIZE, size - PAYLOAD_MAGIC_SIZE, &frame_) ==
               ManifestStatus::Found;
    if (!present_) return;
    if (!manifestIsCompressed(frame_)) {
      entries_.assign(frame_.body, frame_.body + frame_.bodyLength);
      return;
    }
    entries_.resize(frame_.decodedLength);
    size_t written =
        ZSTD_decompress(entries_.data(), entries_.size(), frame_.body, frame_.bodyLength);
    present_ = !ZSTD_isError(written) && written == entries_.size();
  }
  explicit BlobManifest(const std::string& blob)
      : BlobManifest(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()) {}

  bool present() const {
    return present_;
  }
  unsigned char version() const {
    return frame_.version;
  }
  ManifestCursor cursor() const {
    return manifestCursorOver(frame_, entries_.data());
  }
  bool operator()(ManifestCursor* cursor) const {
    if (present_) *cursor = this->cursor();
    return present_;
  }
  // The index refers to this manifest's entries, so it lives as long.
  IndexStatus readIndex(const unsigned char* blob, size_t size, PayloadIndex* index) const {
    return readPayloadIndex(blob, size, *this, index);
  }

 private:
  bool present_ = false;
  ManifestFrame frame_{};
  std::vector<unsigned char> entries_;
};

// The blob with its manifest replaced by manifestFrame (a whole skippable
// frame): the index's frame offsets and the trailer move by the difference.
inline std::string withManifestFrame(const std::string& blob, const std::string& manifestFrame) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  size_t oldEnd = PAYLOAD_MAGIC_SIZE + SKIPPABLE_HEADER_SIZE +
                  loadLittleEndian32(bytes + PAYLOAD_MAGIC_SIZE + 4);
  std::string changed = blob.substr(0, PAYLOAD_MAGIC_SIZE) + manifestFrame + blob.substr(oldEnd);
  uint64_t shift = manifestFrame.size() - (oldEnd - PAYLOAD_MAGIC_SIZE);
  auto* data = reinterpret_cast<unsigned char*>(changed.data());
  size_t trailer = changed.size() - PAYLOAD_TRAILER_SIZE;
  const unsigned char* foot = data + trailer - INDEX_FOOT_SIZE;
  if (memcmp(foot + 4, PAYLOAD_INDEX_TAG, sizeof PAYLOAD_INDEX_TAG) == 0) {
    size_t index = trailer - loadLittleEndian32(foot);
    uint32_t frames = loadLittleEndian32(data + index + SKIPPABLE_HEADER_SIZE + 8);
    for (uint32_t i = 0; i < frames; ++i) {
      unsigned char* offset =
          data + index + SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE + i * INDEX_FRAME_RECORD_SIZE;
      storeLittleEndian64(offset, loadLittleEndian64(offset) + shift);
    }
  }
  storeLittleEndian64(data + trailer, loadLittleEndian64(data + trailer) + shift);
  return changed;
}

// The blob with its compressed manifest stored (version 1), as an older
// packer wrote it.
inline std::string withStoredManifest(const std::string& blob) {
  BlobManifest manifest(blob);
  ManifestCursor cursor = manifest.cursor();
  std::string entries(reinterpret_cast<const char*>(cursor.next), cursor.end - cursor.next);
  std::string frame(SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeManifestHeader(out, MANIFEST_VERSION_STORED, cursor.withTimes, cursor.entriesLeft);
  frame += entries;
  finishManifest(reinterpret_cast<unsigned char*>(frame.data()), frame.size());
  return withManifestFrame(blob, frame);
}

#include "tool/manifest_reader.h"

#include <zstd.h>

#include "tool/tool_error.h"

namespace {

std::vector<unsigned char> decodedEntries(const ManifestFrame& frame, const std::string& path) {
  unsigned long long declared = ZSTD_getFrameContentSize(frame.body, frame.bodyLength);
  size_t frameLength = ZSTD_findFrameCompressedSize(frame.body, frame.bodyLength);
  if (declared != frame.decodedLength || ZSTD_isError(frameLength) ||
      frameLength != frame.bodyLength) {
    throw pathError(path, "damaged manifest: its frame does not hold the " +
                              std::to_string(frame.decodedLength) + " bytes it declares");
  }
  std::vector<unsigned char> entries(frame.decodedLength);
  size_t written = ZSTD_decompress(entries.data(), entries.size(), frame.body, frame.bodyLength);
  if (ZSTD_isError(written) || written != entries.size()) {
    throw pathError(path, "damaged manifest: it does not decode");
  }
  return entries;
}

}  // namespace

PayloadManifest::PayloadManifest(const std::vector<unsigned char>& metadata,
                                 const std::string& path) {
  ManifestFrame frame;
  switch (locateManifest(metadata.data(), metadata.size(), &frame)) {
    case ManifestStatus::Absent:
      return;
    case ManifestStatus::OtherVersion:
      throw pathError(path, "manifest of version " +
                                std::to_string(metadata[SKIPPABLE_HEADER_SIZE + 4]) +
                                ", which this zolvar does not read");
    case ManifestStatus::Damaged:
      throw pathError(path, "damaged manifest: its lengths do not fit");
    case ManifestStatus::Found:
      break;
  }
  present_ = true;
  withTimes_ = frame.withTimes;
  version_ = frame.version;
  entryCount_ = frame.entryCount;
  if (manifestIsCompressed(frame)) {
    entries_ = decodedEntries(frame, path);
  } else {
    entries_.assign(frame.body, frame.body + frame.bodyLength);
  }
}

ManifestCursor PayloadManifest::cursor() const {
  ManifestCursor cursor;
  cursor.next = entries_.data();
  cursor.end = entries_.data() + entries_.size();
  cursor.entriesLeft = entryCount_;
  cursor.withTimes = withTimes_;
  return cursor;
}

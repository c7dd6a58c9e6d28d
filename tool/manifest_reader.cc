/*
 * Finds the manifest in the metadata bytes, reports a damaged or unreadable one as an error that
 * names the path, and keeps the entry bytes in a vector of its own, decompressed where needed. The
 * constructor does all of this work; cursor() afterwards only points into that vector, so a cursor
 * must not outlive it.
 */
#include "tool/manifest_reader.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "tool/tool_error.h"

namespace {

constexpr size_t FIRST_PIECE = 64 << 10;

struct DecoderContext {
  void operator()(ZSTD_DCtx* context) const {
    ZSTD_freeDCtx(context);
  }
};

// A piece at a time, into memory that grows with what the frame yields, not
// with the length it declares: a crafted frame may declare gigabytes in a few
// bytes.
std::vector<unsigned char> decodedEntries(const ManifestFrame& frame, const std::string& path) {
  // Both lengths are checked before any memory is taken for the output. The compressed length must
  // match exactly, so bytes left over behind the frame are refused too.
  unsigned long long declared = ZSTD_getFrameContentSize(frame.body, frame.bodyLength);
  size_t frameLength = ZSTD_findFrameCompressedSize(frame.body, frame.bodyLength);
  if (declared != frame.decodedLength || ZSTD_isError(frameLength) ||
      frameLength != frame.bodyLength) {
    throw pathError(path, "damaged manifest: its frame does not hold the " +
                              std::to_string(frame.decodedLength) + " bytes it declares");
  }
  std::unique_ptr<ZSTD_DCtx, DecoderContext> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  std::vector<unsigned char> entries;
  ZSTD_inBuffer in = {frame.body, frame.bodyLength, 0};
  ZSTD_outBuffer out = {nullptr, 0, 0};
  for (;;) {
    // Grows only when the output is full: for 200 KiB the sizes are 64, 128 and then 200 KiB, the
    // last capped by the declared length.
    if (out.pos == entries.size() && entries.size() < frame.decodedLength) {
      entries.resize(
          std::min<uint64_t>(frame.decodedLength, std::max(FIRST_PIECE, 2 * entries.size())));
      // Resizing may move the bytes, so the buffer is set anew while the write position is kept.
      out = {entries.data(), entries.size(), out.pos};
    }
    const size_t read = in.pos;
    const size_t written = out.pos;
    size_t left = ZSTD_decompressStream(context.get(), &out, &in);
    // Zero means that the frame is fully decoded and flushed.
    if (left == 0) break;
    // No step forward: the input ends inside the frame, or the output would
    // go beyond the declared length.
    if (ZSTD_isError(left) || (in.pos == read && out.pos == written)) {
      throw pathError(path, "damaged manifest: it does not decode");
    }
  }
  // The vector may be larger than what was written; equality here ensures that it has no undecoded
  // tail.
  if (out.pos != frame.decodedLength) throw pathError(path, "damaged manifest: it does not decode");
  return entries;
}

}  // namespace

PayloadManifest::PayloadManifest(const std::vector<unsigned char>& metadata,
                                 const std::string& path) {
  ManifestFrame frame;
  switch (locateManifest(metadata.data(), metadata.size(), &frame)) {
    case ManifestStatus::Absent:
      // The members keep their defaults, so present() is false and no cursor is handed out.
      return;
    case ManifestStatus::OtherVersion:
      throw pathError(path, "manifest of version " +
                                std::to_string(metadata[SKIPPABLE_HEADER_SIZE + 4]) +
                                ", which this zolvar does not read");
    case ManifestStatus::Damaged:
      throw pathError(path, "damaged manifest: its lengths do not fit");
    // Refused before decoding, which ties the memory used to the size of the input.
    case ManifestStatus::Overcompressed:
      throw pathError(path, "damaged manifest: its frame of " + std::to_string(frame.bodyLength) +
                                " bytes declares " + std::to_string(frame.decodedLength) +
                                ", more than " + std::to_string(MANIFEST_RATIO_MAX) + " to 1");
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

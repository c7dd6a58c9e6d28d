#include "tool/payload_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
// For ZSTD_getFrameHeader and ZSTD_nextSrcSizeToDecompress.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/record_decoder.h"
#include "tool/manifest_reader.h"
#include "tool/tool_error.h"

namespace {

std::string offsetText(uint64_t offset) {
  return std::to_string(offset);
}

}  // namespace

// Decodes the frames of a blob one after the other as one stream, as the
// launcher's decoder does, passing over skippable frames between them.
// The decoder is given one piece of a frame at a time, as long as libzstd
// says the next piece is (the header, then each block header, block body
// and the checksum), so a failure is known to lie in the piece it was given
// and can be reported with that piece's offset.
class FrameDecoder {
 public:
  FrameDecoder(int fd, const std::string& path, uint64_t begin, uint64_t end)
      : fd_(fd),
        path_(path),
        next_(begin),
        end_(end),
        context_(ZSTD_createDCtx(), ZSTD_freeDCtx),
        output_(ZSTD_DStreamOutSize()) {
    if (!context_) throw ToolError("cannot create a zstd decompression context");
    if (!startNextFrame()) {
      if (next_ == end_) frameCut();
      damaged(next_, "not a zstd frame");
    }
  }

  // The decoded bytes not taken yet, at least one; false when the stream
  // has ended.
  bool peek(const unsigned char** bytes, size_t* size) {
    if (!available()) return false;
    *bytes = output_.data() + outputPosition_;
    *size = outputFill_ - outputPosition_;
    return true;
  }

  void consume(size_t size) {
    outputPosition_ += size;
  }

  // Decodes the rest of the current frame, or with laterFrames also every
  // frame after it, so that damage in the tail or a checksum mismatch is
  // still found.
  void drain(bool laterFrames) {
    outputPosition_ = outputFill_;
    while (!frameEnded_) {
      decodeStep();
      outputPosition_ = outputFill_;
    }
    if (!laterFrames) return;
    while (available()) outputPosition_ = outputFill_;
  }

  // Bytes of the stream handed out so far.
  uint64_t streamOffset() const {
    return produced_ - (outputFill_ - outputPosition_);
  }
  // The file offset just past the last frame read.
  uint64_t framesEnd() const {
    return next_;
  }
  // The stream offset after the last frame that ended, or UINT64_MAX before
  // any: the first frame end past `position`.
  uint64_t frameEndAfter(uint64_t position) const {
    auto found = std::upper_bound(frameEnds_.begin(), frameEnds_.end(), position);
    return found == frameEnds_.end() ? UINT64_MAX : *found;
  }

  [[noreturn]] void streamCut() const {
    throw pathError(path_, "stream cut at stream offset " + offsetText(streamOffset()));
  }

 private:
  bool available() {
    while (outputPosition_ == outputFill_) {
      if (frameEnded_ && !startNextFrame()) return false;
      decodeStep();
    }
    return true;
  }

  [[noreturn]] void damaged(uint64_t offset, const std::string& reason) const {
    throw pathError(path_,
                    "damaged frame at compressed offset " + offsetText(offset) + ": " + reason);
  }

  [[noreturn]] void frameCut() const {
    throw pathError(path_, "frame cut at compressed offset " + offsetText(end_));
  }

  // Moves to the zstd frame at next_, past any skippable frames. False when
  // what follows is not a frame: the trailer, or the end of the file.
  bool startNextFrame() {
    for (;;) {
      unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
      size_t have = static_cast<size_t>(std::min<uint64_t>(end_ - next_, sizeof head));
      readExactlyAt(fd_, head, have, next_, path_);
      if (have < 4) return false;
      uint32_t magic = loadLittleEndian32(head);
      if (magic != ZSTD_MAGICNUMBER &&
          (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START) {
        return false;
      }
      ZSTD_frameHeader header;
      size_t missing = ZSTD_getFrameHeader(&header, head, have);
      if (ZSTD_isError(missing)) damaged(next_, ZSTD_getErrorName(missing));
      if (missing != 0) frameCut();
      if (header.frameType == ZSTD_skippableFrame) {
        uint64_t size = ZSTD_SKIPPABLEHEADERSIZE + header.frameContentSize;
        if (end_ - next_ < size) frameCut();
        next_ += size;
        continue;
      }
      headerSize_ = header.headerSize;
      frameEnded_ = false;
      decoderIdle_ = true;
      input_ = ZSTD_inBuffer{nullptr, 0, 0};
      return true;
    }
  }

  void loadNextPiece() {
    size_t size = headerSize_ != 0 ? headerSize_ : ZSTD_nextSrcSizeToDecompress(context_.get());
    headerSize_ = 0;
    pieceStart_ = next_;
    if (size == 0) damaged(pieceStart_, "the decoder makes no progress");
    if (end_ - next_ < size) frameCut();
    piece_.resize(size);
    readExactlyAt(fd_, piece_.data(), size, next_, path_);
    next_ += size;
    input_ = ZSTD_inBuffer{piece_.data(), piece_.size(), 0};
  }

  // Decodes until some output comes or the frame ends. The next piece is
  // given only once the decoder has flushed all it had from the last, so
  // that the stream up to a damaged piece is still read first.
  void decodeStep() {
    for (;;) {
      if (input_.pos == input_.size && decoderIdle_) loadNextPiece();
      size_t inputBefore = input_.pos;
      ZSTD_outBuffer output{output_.data(), output_.size(), 0};
      size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) damaged(pieceStart_, ZSTD_getErrorName(result));
      decoderIdle_ = output.pos < output.size;
      outputPosition_ = 0;
      outputFill_ = output.pos;
      produced_ += output.pos;
      if (result == 0) {
        frameEnded_ = true;
        frameEnds_.push_back(produced_);
        return;
      }
      if (output.pos > 0) return;
      if (input_.pos == inputBefore && input_.pos != input_.size) {
        damaged(pieceStart_, "the decoder makes no progress");
      }
    }
  }

  int fd_;
  const std::string& path_;
  uint64_t next_;
  uint64_t end_;
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  std::vector<unsigned char> piece_;
  std::vector<unsigned char> output_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  size_t headerSize_ = 0;  // of a frame whose first piece is still to come
  bool decoderIdle_ = true;
  uint64_t pieceStart_ = 0;
  size_t outputPosition_ = 0;
  size_t outputFill_ = 0;
  uint64_t produced_ = 0;
  bool frameEnded_ = false;
  std::vector<uint64_t> frameEnds_;
};

// The next event of the records, from at most `limit` more bytes of the
// stream; More when the stream has ended before it.
RecordEvent nextRecordEventOf(FrameDecoder& decoder, RecordDecoder& records, size_t limit) {
  for (;;) {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    bool more = limit > 0 && decoder.peek(&bytes, &size);
    if (size > limit) size = limit;
    const unsigned char* at = bytes;
    size_t left = size;
    RecordEvent event = nextRecordEvent(&records, &at, &left);
    decoder.consume(size - left);
    limit -= size - left;
    if (event != RecordEvent::More || !more) return event;
  }
}

size_t EntryContent::read(void* buffer, size_t capacity) {
  if (codeRanges_ == nullptr) return readStored(buffer, capacity);
  if (!converted_) readConverted();
  size_t take = std::min(capacity, content_.size() - handedOut_);
  memcpy(buffer, content_.data() + handedOut_, take);
  handedOut_ += take;
  return take;
}

// The stored bytes of the whole file, with each range turned back segment
// by segment: the segments end where the packer's did, at the range's end,
// at the blocks' ends and at the frames' ends, all of which are decoded by
// then.
void EntryContent::readConverted() {
  converted_ = true;
  uint64_t contentStart = records_.position;
  content_.resize(records_.size);
  for (size_t got = 0; got < content_.size();) {
    size_t piece = readStored(content_.data() + got, content_.size() - got);
    if (piece == 0) decoder_.streamCut();
    got += piece;
  }
  unsigned char probe;
  readStored(&probe, 1);
  for (const CodeFilterRange& range : *codeRanges_) {
    uint64_t at = range.offset;
    uint64_t rangeEnd = range.offset + range.length;
    while (at < rangeEnd) {
      uint64_t stream = contentStart + at;
      uint64_t end = std::min({rangeEnd, codeFilterBlockEnd(stream) - contentStart,
                               decoder_.frameEndAfter(stream) - contentStart});
      convertCodeSegment(range.method, false, content_.data() + at, static_cast<size_t>(end - at),
                         at, true);
      at = end;
    }
  }
}

size_t EntryContent::readStored(void* buffer, size_t capacity) {
  if (ended_ || capacity == 0) return 0;
  RecordEvent event = nextRecordEventOf(decoder_, records_, capacity);
  if (event == RecordEvent::FileEnd) {
    ended_ = true;
    return 0;
  }
  if (event != RecordEvent::Content) decoder_.streamCut();
  memcpy(buffer, records_.content, records_.contentSize);
  return records_.contentSize;
}

void EntryContent::skipRest() {
  while (!ended_) {
    RecordEvent event = nextRecordEventOf(decoder_, records_, SIZE_MAX);
    if (event == RecordEvent::FileEnd) ended_ = true;
    if (event != RecordEvent::FileEnd && event != RecordEvent::Content) decoder_.streamCut();
  }
}

namespace {

[[noreturn]] void throwRecordError(const RecordDecoder& records, const std::string& path) {
  const char* what = records.error == RecordError::NameTooLong ? "entry name" : "link target";
  throw pathError(path, std::string(what) + " longer than " + std::to_string(ENTRY_STRING_MAX) +
                            " bytes at stream offset " + offsetText(records.errorPosition));
}

EntryInfo recordInfo(const RecordDecoder& records) {
  EntryInfo entry;
  entry.streamOffset = records.recordStart;
  entry.name = records.name;
  entry.flags = records.flags;
  return entry;
}

void checkTrailerAfter(const PayloadFile& payload, uint64_t frameEnd) {
  uint64_t blobEnd = payload.blob.offset + payload.blob.size;
  const std::string& path = payload.path;
  if (blobEnd - frameEnd < PAYLOAD_TRAILER_SIZE) {
    throw pathError(path, "trailer missing at compressed offset " + offsetText(frameEnd));
  }
  unsigned char trailer[PAYLOAD_TRAILER_SIZE];
  readExactlyAt(payload.fd.get(), trailer, sizeof trailer, frameEnd, path);
  uint64_t expected = frameEnd - payload.blob.offset;
  uint64_t found = loadLittleEndian64(trailer);
  if (found != expected) {
    throw pathError(path, "trailer at compressed offset " + offsetText(frameEnd) + " holds " +
                              std::to_string(found) + ", expected " + std::to_string(expected));
  }
  uint64_t extra = blobEnd - frameEnd - PAYLOAD_TRAILER_SIZE;
  if (extra != 0) {
    throw pathError(path, std::to_string(extra) + " bytes after the trailer at compressed offset " +
                              offsetText(frameEnd + PAYLOAD_TRAILER_SIZE));
  }
}

}  // namespace

PayloadFile openPayload(const std::string& path) {
  PayloadFile payload;
  payload.path = path;
  payload.fd = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (payload.fd.get() < 0) throw osError(path, errno);
  int fd = payload.fd.get();
  uint64_t size = fileSize(fd, path);
  unsigned char head[4] = {0, 0, 0, 0};
  readExactlyAt(fd, head, std::min<uint64_t>(size, sizeof head), 0, path);

  payload.blob = FileRegion{0, size};
  if (looksLikeElf(head, size)) {
    payload.blob = findElfSection(fd, path, PAYLOAD_SECTION_NAME);
    head[0] = head[1] = head[2] = 0;
    readExactlyAt(fd, head, std::min<uint64_t>(payload.blob.size, PAYLOAD_MAGIC_SIZE),
                  payload.blob.offset, path);
    if (!hasPayloadMagic(head, payload.blob.size)) {
      throw pathError(path, "bad payload magic at offset " + offsetText(payload.blob.offset) +
                                " in section " PAYLOAD_SECTION_NAME);
    }
  } else if (!hasPayloadMagic(head, size)) {
    throw pathError(path, "bad magic at offset 0: neither a launcher nor a payload blob");
  }
  return payload;
}

std::vector<unsigned char> readEntryMetadata(const PayloadFile& payload) {
  const uint64_t begin = payload.blob.offset + PAYLOAD_MAGIC_SIZE;
  const uint64_t size = payload.blob.size - PAYLOAD_MAGIC_SIZE;
  uint64_t length = 0;
  unsigned char header[SKIPPABLE_HEADER_SIZE];
  while (size - length >= sizeof header) {
    readExactlyAt(payload.fd.get(), header, sizeof header, begin + length, payload.path);
    if (loadLittleEndian32(header) != ENTRY_METADATA_FRAME_MAGIC) break;
    uint64_t content = loadLittleEndian32(header + 4);
    if (content > size - length - sizeof header) {
      throw pathError(payload.path, "metadata frame cut at compressed offset " +
                                        offsetText(payload.blob.offset + payload.blob.size));
    }
    length += sizeof header + content;
  }
  std::vector<unsigned char> frames(length);
  readExactlyAt(payload.fd.get(), frames.data(), frames.size(), begin, payload.path);
  return frames;
}

CodeRangesByEntry readCodeRanges(const PayloadFile& payload) {
  CodeRangesByEntry byEntry;
  std::vector<unsigned char> metadata = readEntryMetadata(payload);
  switch (findCodeFilterMark(metadata.data(), metadata.size())) {
    case CodeFilterMark::Neither:
      return byEntry;
    case CodeFilterMark::MarkOnly:
      throw pathError(payload.path,
                      "manifest marks the code as converted, but the payload has no code filter");
    case CodeFilterMark::FrameOnly:
      throw pathError(payload.path,
                      "code filter frame in a payload whose manifest does not mark the code as "
                      "converted");
    case CodeFilterMark::StoredMark:
      throw pathError(payload.path,
                      "manifest of version 1 marks the code as converted, which only a version " +
                          std::to_string(MANIFEST_VERSION) + " one may");
    case CodeFilterMark::Both:
      break;
  }
  CodeFilterCursor filter;
  PayloadManifest manifest(metadata, payload.path);
  CodeFilterStatus status = findCodeFilter(metadata.data(), metadata.size(), &filter);
  if (status != CodeFilterStatus::Valid || !manifest.present() ||
      !codeFilterMatchesManifest(filter, manifest.cursor())) {
    throw pathError(payload.path,
                    "damaged code filter frame, or one of another version (this zolvar reads "
                    "version " +
                        std::to_string(CODE_FILTER_VERSION) + ")");
  }
  CodeFilterRange range;
  while (nextCodeFilterRange(&filter, &range)) byEntry[range.entryIndex].push_back(range);
  return byEntry;
}

PayloadTotals walkPayload(const PayloadFile& payload, EntryVisitor& visitor, bool checkTrailer) {
  const std::string& path = payload.path;
  CodeRangesByEntry codeRanges = readCodeRanges(payload);
  uint64_t frameBegin = payload.blob.offset + PAYLOAD_MAGIC_SIZE;
  uint64_t regionEnd = payload.blob.offset + payload.blob.size;
  // Without a trailer check the frames may run to the region's end.
  FrameDecoder decoder(payload.fd.get(), path, frameBegin, regionEnd);
  PayloadTotals totals;
  RecordDecoder records;
  startRecordDecoder(&records, 0);
  for (bool ended = false; !ended;) {
    switch (nextRecordEventOf(decoder, records, SIZE_MAX)) {
      case RecordEvent::File: {
        auto ranges = codeRanges.find(static_cast<uint32_t>(totals.entries));
        ++totals.entries;
        EntryInfo entry = recordInfo(records);
        entry.size = records.size;
        EntryContent content(decoder, records,
                             ranges == codeRanges.end() ? nullptr : &ranges->second);
        visitor.file(entry, content);
        content.skipRest();
        break;
      }
      case RecordEvent::Link: {
        ++totals.entries;
        EntryInfo entry = recordInfo(records);
        entry.isLink = true;
        entry.linkTarget = records.target;
        if (entry.linkTarget.empty()) {
          throw pathError(path, "empty link target for " + entry.name + " at stream offset " +
                                    offsetText(entry.streamOffset));
        }
        visitor.link(entry);
        break;
      }
      case RecordEvent::StreamEnd:
        ended = true;
        break;
      case RecordEvent::Failed:
        throwRecordError(records, path);
      case RecordEvent::More:
      case RecordEvent::Content:
      case RecordEvent::FileEnd:
        decoder.streamCut();
    }
  }
  decoder.drain(checkTrailer);
  totals.streamBytes = decoder.streamOffset();
  totals.frameBytes = decoder.framesEnd() - frameBegin;
  if (checkTrailer) checkTrailerAfter(payload, decoder.framesEnd());
  return totals;
}

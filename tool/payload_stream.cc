#include "tool/payload_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "format/payload_format.h"
#include "tool/tool_error.h"

namespace {

constexpr unsigned char FRAME_MAGIC[4] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr size_t BLOCK_HEADER_SIZE = 3;
constexpr size_t CHECKSUM_SIZE = 4;
constexpr unsigned BLOCK_TYPE_RLE = 1;
constexpr unsigned BLOCK_TYPE_RESERVED = 3;

std::string offsetText(uint64_t offset) {
  return std::to_string(offset);
}

}  // namespace

// Decodes one frame held in a file region. The frame is cut into its
// pieces (header, each block, checksum) by their own length fields, and the
// decoder is given one piece at a time, so a failure is known to lie in
// the piece it was given and can be reported with that piece's offset.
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
  }

  // False when the frame's content has ended.
  bool readByte(unsigned char* byte) {
    if (!available()) return false;
    *byte = output_[outputPosition_++];
    return true;
  }

  // Up to capacity bytes; 0 when the content has ended.
  size_t readSome(unsigned char* bytes, size_t capacity) {
    if (capacity == 0 || !available()) return 0;
    size_t take = std::min(capacity, outputFill_ - outputPosition_);
    memcpy(bytes, output_.data() + outputPosition_, take);
    outputPosition_ += take;
    return take;
  }

  // False when the content ends before size bytes.
  bool readBytes(unsigned char* bytes, size_t size) {
    while (size > 0) {
      size_t got = readSome(bytes, size);
      if (got == 0) return false;
      bytes += got;
      size -= got;
    }
    return true;
  }

  bool skip(uint64_t size) {
    while (size > 0) {
      if (!available()) return false;
      uint64_t take = std::min<uint64_t>(size, outputFill_ - outputPosition_);
      outputPosition_ += static_cast<size_t>(take);
      size -= take;
    }
    return true;
  }

  // Decodes the rest of the frame, so that damage in its tail or a checksum
  // mismatch is still found.
  void drain() {
    while (available()) outputPosition_ = outputFill_;
  }

  // Bytes of content handed out so far.
  uint64_t streamOffset() const {
    return produced_ - (outputFill_ - outputPosition_);
  }
  // The file offset just past the frame; valid once the content has ended.
  uint64_t frameEnd() const {
    return next_;
  }

  [[noreturn]] void streamCut() const {
    throw pathError(path_, "stream cut at stream offset " + offsetText(streamOffset()));
  }

 private:
  enum class Next { Header, Block, Checksum, Nothing };

  bool available() {
    while (outputPosition_ == outputFill_) {
      if (frameEnded_) return false;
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

  // Reads `size` bytes at `next_` into the piece buffer, or finds that the
  // file ends first.
  void loadPieceBytes(size_t have, size_t size) {
    if (end_ - next_ < size) frameCut();
    piece_.resize(size);
    if (size > have) readExactlyAt(fd_, piece_.data() + have, size - have, next_ + have, path_);
  }

  void loadNextPiece() {
    pieceStart_ = next_;
    switch (nextPiece_) {
      case Next::Header: {
        loadPieceBytes(0, 5);
        if (memcmp(piece_.data(), FRAME_MAGIC, sizeof FRAME_MAGIC) != 0) {
          damaged(pieceStart_, "not a zstd frame");
        }
        unsigned char descriptor = piece_[4];
        unsigned contentSizeFlag = descriptor >> 6;
        bool singleSegment = (descriptor & 0x20) != 0;
        checksumPresent_ = (descriptor & 0x04) != 0;
        static constexpr size_t DICTIONARY_ID_SIZES[] = {0, 1, 2, 4};
        static constexpr size_t CONTENT_SIZE_SIZES[] = {0, 2, 4, 8};
        size_t contentSizeBytes = CONTENT_SIZE_SIZES[contentSizeFlag];
        if (contentSizeFlag == 0 && singleSegment) contentSizeBytes = 1;
        size_t size =
            5 + (singleSegment ? 0 : 1) + DICTIONARY_ID_SIZES[descriptor & 3] + contentSizeBytes;
        loadPieceBytes(5, size);
        nextPiece_ = Next::Block;
        break;
      }
      case Next::Block: {
        loadPieceBytes(0, BLOCK_HEADER_SIZE);
        uint32_t header = static_cast<uint32_t>(piece_[0]) |
                          (static_cast<uint32_t>(piece_[1]) << 8) |
                          (static_cast<uint32_t>(piece_[2]) << 16);
        bool last = (header & 1) != 0;
        unsigned type = (header >> 1) & 3;
        uint32_t size = header >> 3;
        if (type == BLOCK_TYPE_RESERVED) damaged(pieceStart_, "reserved block type");
        if (size > ZSTD_BLOCKSIZE_MAX) damaged(pieceStart_, "block larger than 128 KiB");
        size_t body = type == BLOCK_TYPE_RLE ? 1 : size;
        loadPieceBytes(BLOCK_HEADER_SIZE, BLOCK_HEADER_SIZE + body);
        if (last) nextPiece_ = checksumPresent_ ? Next::Checksum : Next::Nothing;
        break;
      }
      case Next::Checksum:
        loadPieceBytes(0, CHECKSUM_SIZE);
        nextPiece_ = Next::Nothing;
        break;
      case Next::Nothing:
        // The decoder wants input after the last piece: it does not agree
        // with the piece lengths about where the frame ends.
        damaged(pieceStart_, "frame does not end after its last block");
    }
    next_ += piece_.size();
    input_ = ZSTD_inBuffer{piece_.data(), piece_.size(), 0};
  }

  // Decodes until some output comes or the frame ends. The next piece is
  // given only once the decoder has nothing left to flush from the last.
  void decodeStep() {
    for (;;) {
      size_t inputBefore = input_.pos;
      ZSTD_outBuffer output{output_.data(), output_.size(), 0};
      size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) damaged(pieceStart_, ZSTD_getErrorName(result));
      outputPosition_ = 0;
      outputFill_ = output.pos;
      produced_ += output.pos;
      if (result == 0) {
        frameEnded_ = true;
        // A frame that ends before its pieces do has a wrong last-block bit.
        if (input_.pos != input_.size || nextPiece_ != Next::Nothing) {
          damaged(pieceStart_, "frame ends inside its blocks");
        }
        return;
      }
      if (output.pos > 0) return;
      if (input_.pos == input_.size) {
        loadNextPiece();
      } else if (input_.pos == inputBefore) {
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
  Next nextPiece_ = Next::Header;
  uint64_t pieceStart_ = 0;
  bool checksumPresent_ = false;
  size_t outputPosition_ = 0;
  size_t outputFill_ = 0;
  uint64_t produced_ = 0;
  bool frameEnded_ = false;
};

size_t EntryContent::read(void* buffer, size_t capacity) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, left_));
  if (want == 0) return 0;
  size_t got = decoder_.readSome(static_cast<unsigned char*>(buffer), want);
  if (got == 0) decoder_.streamCut();
  left_ -= got;
  return got;
}

void EntryContent::skipRest() {
  if (!decoder_.skip(left_)) decoder_.streamCut();
  left_ = 0;
}

namespace {

// A NUL-terminated name or link target of at most ENTRY_STRING_MAX bytes.
std::string readEntryString(FrameDecoder& decoder, const std::string& path, const char* what) {
  uint64_t start = decoder.streamOffset();
  std::string text;
  for (;;) {
    unsigned char byte;
    if (!decoder.readByte(&byte)) decoder.streamCut();
    if (byte == 0) return text;
    if (text.size() == ENTRY_STRING_MAX) {
      throw pathError(path, std::string(what) + " longer than " + std::to_string(ENTRY_STRING_MAX) +
                                " bytes at stream offset " + offsetText(start));
    }
    text += static_cast<char>(byte);
  }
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
  uint64_t found = readLittleEndian64(trailer);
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
    if (payload.blob.size < PAYLOAD_MAGIC_SIZE ||
        memcmp(head, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
      throw pathError(path, "bad payload magic at offset " + offsetText(payload.blob.offset) +
                                " in section " PAYLOAD_SECTION_NAME);
    }
  } else if (size < PAYLOAD_MAGIC_SIZE || memcmp(head, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    throw pathError(path, "bad magic at offset 0: neither a launcher nor a payload blob");
  }
  return payload;
}

PayloadTotals walkPayload(const PayloadFile& payload, EntryVisitor& visitor, bool checkTrailer) {
  const std::string& path = payload.path;
  uint64_t frameBegin = payload.blob.offset + PAYLOAD_MAGIC_SIZE;
  uint64_t regionEnd = payload.blob.offset + payload.blob.size;
  // Without a trailer check the frame may run to the region's end.
  FrameDecoder decoder(payload.fd.get(), path, frameBegin, regionEnd);
  PayloadTotals totals;
  for (;;) {
    EntryInfo entry;
    entry.streamOffset = decoder.streamOffset();
    entry.name = readEntryString(decoder, path, "entry name");
    if (entry.name.empty()) break;
    if (!decoder.readByte(&entry.flags)) decoder.streamCut();
    ++totals.entries;
    if (entry.flags & ENTRY_FLAG_SYMLINK) {
      entry.isLink = true;
      entry.linkTarget = readEntryString(decoder, path, "link target");
      if (entry.linkTarget.empty()) {
        throw pathError(path, "empty link target for " + entry.name + " at stream offset " +
                                  offsetText(entry.streamOffset));
      }
      visitor.link(entry);
      continue;
    }
    unsigned char sizeBytes[8];
    if (!decoder.readBytes(sizeBytes, sizeof sizeBytes)) decoder.streamCut();
    entry.size = readLittleEndian64(sizeBytes);
    EntryContent content(decoder, path, entry.size);
    visitor.file(entry, content);
    content.skipRest();
  }
  decoder.drain();
  totals.streamBytes = decoder.streamOffset();
  totals.frameBytes = decoder.frameEnd() - frameBegin;
  if (checkTrailer) checkTrailerAfter(payload, decoder.frameEnd());
  return totals;
}

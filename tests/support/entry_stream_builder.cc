/*
 * Builds payload blobs from the inside out and takes them apart again. Records are appended to one
 * string without validation, that stream is compressed into a zstd frame, and the frame is wrapped
 * between magic and trailer. Reading back starts after the magic and follows frame after frame
 * until the next bytes are no frame. Library errors become non-fatal gtest failures, so a function
 * still returns whatever it has gathered and its caller goes on.
 */
#include "tests/support/entry_stream_builder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "format/payload_format.h"

namespace zolvar::test {
namespace {

// The format's largest window on a 64-bit machine.
constexpr int LARGEST_WINDOW_LOG = 31;

std::string littleEndian64(uint64_t value) {
  unsigned char bytes[8];
  storeLittleEndian64(bytes, value);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// zstd returns sizes and errors in the same size_t. ADD_FAILURE does not leave the function, so
// callers must stop on false themselves.
bool check(size_t code, const char* what) {
  if (!ZSTD_isError(code)) return true;
  ADD_FAILURE() << what << ": " << ZSTD_getErrorName(code);
  return false;
}

}  // namespace

// The size field is taken from content, so a record whose size disagrees with its bytes has to go
// through addRaw. Name "a" with content "hi" gives 13 bytes: 1 for the name, its NUL, the flags, 8
// for the size and 2 of content.
EntryStreamBuilder& EntryStreamBuilder::addFile(std::string_view name, std::string_view content,
                                                uint8_t flags) {
  bytes_.append(name);
  bytes_.push_back('\0');
  bytes_.push_back(static_cast<char>(flags));
  bytes_.append(littleEndian64(content.size()));
  bytes_.append(content);
  return *this;
}

EntryStreamBuilder& EntryStreamBuilder::addLink(std::string_view name, std::string_view target,
                                                uint8_t flags) {
  bytes_.append(name);
  bytes_.push_back('\0');
  bytes_.push_back(static_cast<char>(flags | ENTRY_FLAG_SYMLINK));
  bytes_.append(target);
  bytes_.push_back('\0');
  return *this;
}

EntryStreamBuilder& EntryStreamBuilder::addRaw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

// Does not close the builder: anything added afterwards lands behind the marker.
EntryStreamBuilder& EntryStreamBuilder::end() {
  bytes_.push_back('\0');
  return *this;
}

std::string fileRecord(std::string_view name, std::string_view content, uint8_t flags) {
  return EntryStreamBuilder().addFile(name, content, flags).bytes();
}

std::string linkRecord(std::string_view name, std::string_view target) {
  return EntryStreamBuilder().addLink(name, target).bytes();
}

std::string compressFrame(std::string_view stream, const BlobOptions& options) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::string frame;
  // The chain stops at the first failure, so a null context never reaches the library; the later
  // steps test ok for the same reason.
  bool ok =
      context != nullptr &&
      check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level), "level") &&
      check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0),
            "checksum") &&
      check(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.contentSize ? 1 : 0),
            "content size");
  if (ok && options.windowLog != 0) {
    ok = check(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog), "window log");
  }
  // The pledge has to come before the first compression call, because the frame header that
  // records the size is written at the start.
  if (ok && options.contentSize) {
    ok = check(ZSTD_CCtx_setPledgedSrcSize(context, stream.size()), "pledged size");
  }
  // Streaming without a pledged size keeps the requested window even for a
  // small input: a one-shot call would size the window to the content.
  ZSTD_inBuffer input = {stream.data(), stream.size(), 0};
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  // The first pass consumes the input; the second has none left and repeats until zstd reports 0
  // bytes still to flush, which closes the frame. An empty stream makes one call in the first
  // pass. After an error ok is false, so the second pass is skipped.
  for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
    for (bool more = ok; more;) {
      ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
      size_t left = ZSTD_compressStream2(context, &output, &input, mode);
      ok = check(left, "compress");
      frame.append(chunk.data(), output.pos);
      more = ok && (mode == ZSTD_e_end ? left != 0 : input.pos < input.size);
    }
  }
  ZSTD_freeCCtx(context);
  if (context == nullptr) ADD_FAILURE() << "ZSTD_createCCtx failed";
  return frame;
}

// By default the trailer holds its own offset in the blob: a 20-byte frame stores 23.
std::string blobFromFrame(std::string_view frame, std::optional<uint64_t> trailerValue) {
  std::string blob(reinterpret_cast<const char*>(PAYLOAD_MAGIC), PAYLOAD_MAGIC_SIZE);
  blob.append(frame);
  blob.append(littleEndian64(trailerValue.value_or(PAYLOAD_MAGIC_SIZE + frame.size())));
  return blob;
}

std::string makeBlob(std::string_view stream, const BlobOptions& options) {
  return blobFromFrame(compressFrame(stream, options), options.trailerValue);
}

std::string skippableFrame(std::string_view content) {
  unsigned char header[8];
  storeLittleEndian32(header, ZSTD_MAGIC_SKIPPABLE_START);
  // The length counts the content only, not these 8 header bytes.
  storeLittleEndian32(header + 4, static_cast<uint32_t>(content.size()));
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + std::string(content);
}

namespace {

// Tells a following frame from the trailer. The bytes are joined last to first, as a little-endian
// value, and the mask accepts all 16 skippable magics. A small blob's trailer, such as 23, matches
// neither kind.
bool startsAFrame(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  uint32_t magic = 0;
  for (int i = 3; i >= 0; --i) magic = (magic << 8) | static_cast<unsigned char>(bytes[i]);
  return magic == ZSTD_MAGICNUMBER ||
         (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

}  // namespace

std::string streamOfBlob(std::string_view blob) {
  // substr would throw on a start past the end. A blob of exactly the magic gets through and fails
  // in the loop as a frame that ends early.
  if (blob.size() < FRAME_OFFSET) {
    ADD_FAILURE() << "blob shorter than its magic";
    return {};
  }
  std::string_view frame = blob.substr(FRAME_OFFSET);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // Reads back frames made for the launcher to reject, too.
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, LARGEST_WINDOW_LOG);
  ZSTD_inBuffer input = {frame.data(), frame.size(), 0};
  std::string stream;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  // Non-zero so that the decoder is called at least once, even when nothing that looks like a
  // frame follows the magic.
  size_t left = 1;
  // After a frame ends, another one (of data or skippable) may follow
  // before the trailer.
  while (left != 0 || startsAFrame(frame.substr(input.pos))) {
    ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
    left = ZSTD_decompressStream(context, &output, &input);
    if (!check(left, "decompress")) break;
    stream.append(chunk.data(), output.pos);
    // With the input used up and room left in the chunk, the decoder is waiting for bytes that
    // will not come. A full chunk may only mean that more output is pending, so the loop goes
    // round again.
    if (left != 0 && input.pos == input.size && output.pos < output.size) {
      ADD_FAILURE() << "frame ends early";
      break;
    }
  }
  ZSTD_freeDCtx(context);
  return stream;
}

// An offset at or past the end returns the blob unchanged. The blob is a copy, so the caller's own
// stays whole.
std::string withByte(std::string blob, size_t offset, char value) {
  if (offset < blob.size()) blob[offset] = value;
  return blob;
}

// Only shortens: a length beyond the end does not pad.
std::string cutAt(std::string blob, size_t length) {
  if (length < blob.size()) blob.resize(length);
  return blob;
}

// The default mask inverts the byte, 'Q' (0x51) becoming 0xae; the same call again restores it.
std::string flipByte(std::string blob, size_t offset, uint8_t mask) {
  if (offset < blob.size()) blob[offset] = static_cast<char>(blob[offset] ^ mask);
  return blob;
}

}  // namespace zolvar::test

#include "payload/payload_manifest.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "common/diagnostics.h"
#include "common/write_fully.h"
#include "format/payload_format.h"
#include "payload/payload_blob.h"

// libzstd's own XXH64, whose low half is the content checksum of its frames.
extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

namespace {

constexpr unsigned char ZSTD_CHECKSUM_FLAG = 0x04;
constexpr size_t ZSTD_CHECKSUM_SIZE = 4;

struct DecodedManifest {
  const unsigned char* blob;
  uint64_t blobSize;
  unsigned char* entries;
  size_t mapping;
  bool fromCopy;
};

DecodedManifest decoded;
// Made once and kept: giving its memory back while helper threads run
// would interrupt each of their processors.
ZSTD_DCtx* manifestDecoder;

// Maps decoded.entries for exactly frame.decodedLength bytes. Every byte is
// written next: its pages are filled in one call, not one fault each.
void* mapDecoded(const ManifestFrame& frame) {
  size_t mapping = frame.decodedLength > 0 ? static_cast<size_t>(frame.decodedLength) : 1;
  void* memory = mmap(nullptr, mapping, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) dieWithMessage("Error, couldn't allocate memory.");
  decoded.entries = static_cast<unsigned char*>(memory);
  decoded.mapping = mapping;
  return memory;
}

// Maps and fills decoded.entries with exactly frame.decodedLength bytes.
void decodeManifest(const ManifestFrame& frame) {
  unsigned long long declared = ZSTD_getFrameContentSize(frame.body, frame.bodyLength);
  if (declared != frame.decodedLength) dieUndecodable();
  void* memory = mapDecoded(frame);
  if (manifestDecoder == nullptr) manifestDecoder = ZSTD_createDCtx();
  if (manifestDecoder == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  size_t written =
      ZSTD_decompressDCtx(manifestDecoder, memory, decoded.mapping, frame.body, frame.bodyLength);
  // One frame that fills the manifest's body and gives every declared byte.
  if (ZSTD_isError(written) || written != frame.decodedLength ||
      ZSTD_findFrameCompressedSize(frame.body, frame.bodyLength) != frame.bodyLength) {
    dieUndecodable();
  }
}

// The content checksum that the frame of a compressed manifest ends with:
// the packer writes one, and a frame without it has no copy.
bool frameChecksum(const ManifestFrame& frame, uint32_t* checksum) {
  if (frame.bodyLength < 5 + ZSTD_CHECKSUM_SIZE || (frame.body[4] & ZSTD_CHECKSUM_FLAG) == 0) {
    return false;
  }
  const unsigned char* at = frame.body + frame.bodyLength - ZSTD_CHECKSUM_SIZE;
  *checksum = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
  return true;
}

// The frame of the launcher's own compressed manifest.
bool compressedFrame(ManifestFrame* frame) {
  return payloadManifestFrame(payloadBlobStart(), PAYLOAD_BLOB_SIZE, frame) &&
         manifestIsCompressed(*frame);
}

}  // namespace

bool payloadManifestFrame(const unsigned char* blob, uint64_t blobSize, ManifestFrame* frame) {
  if (blobSize < PAYLOAD_MAGIC_SIZE) return false;
  switch (locateManifest(blob + PAYLOAD_MAGIC_SIZE, blobSize - PAYLOAD_MAGIC_SIZE, frame)) {
    case ManifestStatus::Absent:
      return false;
    case ManifestStatus::Found:
      return true;
    case ManifestStatus::OtherVersion:
    case ManifestStatus::Damaged:
    case ManifestStatus::Overcompressed:
      break;
  }
  dieUndecodable();
}

bool payloadManifestOver(const unsigned char* blob, uint64_t blobSize, ManifestCursor* cursor) {
  ManifestFrame frame;
  if (!payloadManifestFrame(blob, blobSize, &frame)) return false;
  if (!manifestIsCompressed(frame)) {
    *cursor = manifestCursorOver(frame, frame.body);
    return true;
  }
  if (decoded.entries == nullptr || decoded.blob != blob || decoded.blobSize != blobSize) {
    forgetPayloadManifest();
    decodeManifest(frame);
    // Only a manifest that decoded is kept for the blob.
    decoded.blob = blob;
    decoded.blobSize = blobSize;
  }
  *cursor = manifestCursorOver(frame, decoded.entries);
  return true;
}

bool payloadManifest(ManifestCursor* cursor) {
  return payloadManifestOver(payloadBlobStart(), PAYLOAD_BLOB_SIZE, cursor);
}

bool decodedPayloadManifest(const unsigned char** bytes, size_t* length) {
  ManifestFrame frame;
  ManifestCursor cursor;
  if (!compressedFrame(&frame) || !payloadManifest(&cursor)) return false;
  *bytes = decoded.entries;
  *length = static_cast<size_t>(frame.decodedLength);
  return true;
}

bool takeManifestCopy(int descriptor) {
  ManifestFrame frame;
  uint32_t checksum;
  struct stat status;
  if (!compressedFrame(&frame) || !frameChecksum(frame, &checksum) ||
      fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != frame.decodedLength) {
    return false;
  }
  forgetPayloadManifest();
  auto* memory = static_cast<unsigned char*>(mapDecoded(frame));
  size_t length = static_cast<size_t>(frame.decodedLength);
  if (!readFully(descriptor, memory, length, -1) ||
      static_cast<uint32_t>(ZSTD_XXH64(memory, length, 0)) != checksum) {
    forgetPayloadManifest();
    return false;
  }
  decoded.blob = payloadBlobStart();
  decoded.blobSize = PAYLOAD_BLOB_SIZE;
  decoded.fromCopy = true;
  return true;
}

void forgetManifestCopy() {
  if (decoded.fromCopy) forgetPayloadManifest();
}

void forgetPayloadManifest() {
  if (decoded.entries != nullptr) munmap(decoded.entries, decoded.mapping);
  decoded = DecodedManifest{};
}

#include "payload/payload_manifest.h"

#include <sys/mman.h>
#include <zstd.h>

#include "common/diagnostics.h"
#include "format/payload_format.h"
#include "payload/payload_blob.h"

namespace {

struct DecodedManifest {
  const unsigned char* blob;
  uint64_t blobSize;
  unsigned char* entries;
  size_t mapping;
};

DecodedManifest decoded;
// Made once and kept: giving its memory back while helper threads run
// would interrupt each of their processors.
ZSTD_DCtx* manifestDecoder;

// Maps and fills decoded.entries with exactly frame.decodedLength bytes.
void decodeManifest(const ManifestFrame& frame) {
  unsigned long long declared = ZSTD_getFrameContentSize(frame.body, frame.bodyLength);
  if (declared != frame.decodedLength) dieUndecodable();
  size_t mapping = frame.decodedLength > 0 ? static_cast<size_t>(frame.decodedLength) : 1;
  // Every byte is written next: its pages are filled in one call, not one
  // fault each.
  void* memory = mmap(nullptr, mapping, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) dieWithMessage("Error, couldn't allocate memory.");
  decoded.entries = static_cast<unsigned char*>(memory);
  decoded.mapping = mapping;
  if (manifestDecoder == nullptr) manifestDecoder = ZSTD_createDCtx();
  if (manifestDecoder == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  size_t written =
      ZSTD_decompressDCtx(manifestDecoder, memory, mapping, frame.body, frame.bodyLength);
  // One frame that fills the manifest's body and gives every declared byte.
  if (ZSTD_isError(written) || written != frame.decodedLength ||
      ZSTD_findFrameCompressedSize(frame.body, frame.bodyLength) != frame.bodyLength) {
    dieUndecodable();
  }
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

void forgetPayloadManifest() {
  if (decoded.entries != nullptr) munmap(decoded.entries, decoded.mapping);
  decoded = DecodedManifest{};
}

/*
 * Writes the loader's absolute path into the unpacked executables that need it. Preparation checks
 * the payload's list against the manifest, composes the path once and keeps both in file-wide
 * state; the fill step then looks up each entry by its index and writes the path if it is listed.
 * Preparation therefore has to come before the first file is filled.
 */
#include "launcher/interpreter_fill.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/write_fully.h"
#include "format/entry_metadata.h"
#include "format/interpreter_fill.h"
#include "format/payload_format.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"

namespace {

struct FillState {
  const unsigned char* records;
  uint32_t count;
  char loaderPath[PATH_BUFFER_SIZE];
  size_t loaderPathLength;
};

// No records until a payload with a fill frame is prepared.
FillState state;

// Record layout: entry index at byte 0, field offset at 4, field size at 12, without padding.
InterpreterFillRecord recordAt(uint32_t i) {
  const unsigned char* at = state.records + static_cast<size_t>(i) * INTERPRETER_FILL_RECORD_SIZE;
  InterpreterFillRecord record;
  record.entryIndex = loadLittleEndian32(at);
  record.offset = loadLittleEndian64(at + 4);
  record.fieldSize = loadLittleEndian32(at + 12);
  return record;
}

}  // namespace

void prepareInterpreterFill(const char* directory) {
  prepareInterpreterFillOver(payloadBlobStart(), PAYLOAD_BLOB_SIZE, directory);
}

void prepareInterpreterFillOver(const unsigned char* blob, uint64_t blobSize,
                                const char* directory) {
  // Cleared first, so that each early return below leaves nothing to fill, even after an earlier
  // payload.
  state.count = 0;
  if (blobSize < PAYLOAD_MAGIC_SIZE) return;
  const unsigned char* afterMagic = blob + PAYLOAD_MAGIC_SIZE;
  uint64_t length = blobSize - PAYLOAD_MAGIC_SIZE;
  InterpreterFillCursor fill;
  InterpreterFillStatus status = findMatchingInterpreterFill(
      afterMagic, length, &fill, [blob, blobSize](ManifestCursor* cursor) {
        return payloadManifestOver(blob, blobSize, cursor);
      });
  if (status == InterpreterFillStatus::Absent) return;
  if (status == InterpreterFillStatus::Damaged) dieUndecodable();
  if (fill.recordCount == 0) return;
  uint32_t smallest = smallestInterpreterField(fill);
  size_t directoryLength = strlen(directory);
  if (!interpreterPathFits(directoryLength, fill.loaderNameLength, smallest)) {
    // The 2 is for the slash and the closing NUL. A 10-byte loader name and a 32-byte field leave
    // 20 bytes for the directory; a field too small even for the name reports 0 instead of
    // wrapping.
    size_t around = fill.loaderNameLength + 2;
    dieTargetTooLongForLoader(directory, smallest > around ? smallest - around : 0);
  }
  // It fits a field, so it fits the buffer.
  copyBounded(state.loaderPath, directory, PATH_BUFFER_SIZE);
  state.loaderPath[directoryLength] = '/';
  memcpy(state.loaderPath + directoryLength + 1, fill.loaderName, fill.loaderNameLength);
  state.loaderPathLength = directoryLength + 1 + fill.loaderNameLength;
  state.loaderPath[state.loaderPathLength] = '\0';
  state.records = fill.next;
  state.count = fill.recordCount;
}

bool fillInterpreterField(int descriptor, uint32_t entryIndex) {
  uint32_t low = 0;
  uint32_t high = state.count;
  // Binary search: the records must be in ascending order of entry index.
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    InterpreterFillRecord record = recordAt(middle);
    if (record.entryIndex == entryIndex) {
      // The extra byte is the closing NUL, which ends the path inside a field that may be longer.
      return writeFully(descriptor, state.loaderPath, state.loaderPathLength + 1,
                        static_cast<int64_t>(record.offset));
    }
    if (record.entryIndex < entryIndex) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // An entry that is not listed counts as success, as does an empty list.
  return true;
}

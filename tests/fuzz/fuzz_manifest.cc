// Reads arbitrary bytes as the manifest frame that follows a payload's magic,
// stored or compressed: the reader refuses a frame that does not decode to
// its declared length, stops at the entries' end and never hands out a name
// outside them; the same for the interpreter fill frame after it.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "format/entry_metadata.h"
#include "format/interpreter_fill.h"
#include "tool/manifest_reader.h"
#include "tool/tool_error.h"

namespace {

// Declared lengths above this are not worth a fuzzer's memory.
constexpr uint64_t DECODED_LENGTH_TRIED_MAX = 16 << 20;

unsigned readEntries(ManifestCursor cursor) {
  const unsigned char* first = cursor.next;
  const unsigned char* end = cursor.end;
  ManifestEntry entry{};
  unsigned checksum = 0;
  while (nextManifestEntry(&cursor, &entry)) {
    const unsigned char* name = reinterpret_cast<const unsigned char*>(entry.name);
    if (name < first || name + entry.nameLength > end) abort();
    if (entry.nameLength == 0 || entry.nameLength > ENTRY_STRING_MAX) abort();
    for (size_t i = 0; i < entry.nameLength; ++i) checksum += name[i];
    if (cursor.next > cursor.end) abort();
  }
  return checksum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManifestFrame frame{};
  if (locateManifest(data, size, &frame) != ManifestStatus::Found) return 0;
  if (frame.body < data || frame.end > data + size || frame.body + frame.bodyLength > frame.end) {
    abort();
  }
  if (frame.decodedLength > DECODED_LENGTH_TRIED_MAX) return 0;
  std::vector<unsigned char> bytes(data, data + size);
  unsigned checksum = 0;
  try {
    PayloadManifest manifest(bytes, "fuzz");
    if (!manifest.present()) abort();
    checksum += readEntries(manifest.cursor());
    InterpreterFillCursor fill{};
    if (findInterpreterFill(data, size, &fill) == InterpreterFillStatus::Valid) {
      const unsigned char* loader = reinterpret_cast<const unsigned char*>(fill.loaderName);
      if (loader < data || loader + fill.loaderNameLength > data + size) abort();
      if (fill.frameEnd > data + size) abort();
      checksum += interpreterFillMatchesManifest(fill, manifest.cursor()) ? 1 : 0;
      InterpreterFillRecord record{};
      while (nextInterpreterFillRecord(&fill, &record)) {
        if (fill.next > fill.frameEnd) abort();
        checksum += record.fieldSize;
      }
    }
  } catch (const ToolError&) {
    // A compressed manifest that does not decode is refused.
  }
  return static_cast<int>(checksum & 0);
}

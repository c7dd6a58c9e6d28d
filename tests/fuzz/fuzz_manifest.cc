// Reads arbitrary bytes as the manifest frame that follows a payload's magic:
// the reader stops at the frame's end and never hands out a name outside it;
// the same for the interpreter fill frame after it.
#include <stdint.h>
#include <stdlib.h>

#include "format/entry_metadata.h"
#include "format/interpreter_fill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManifestCursor cursor{};
  if (!findManifest(data, size, &cursor)) return 0;
  const ManifestCursor manifest = cursor;
  if (cursor.next < data || cursor.end > data + size || cursor.next > cursor.end) abort();
  ManifestEntry entry{};
  unsigned checksum = 0;
  while (nextManifestEntry(&cursor, &entry)) {
    const unsigned char* name = reinterpret_cast<const unsigned char*>(entry.name);
    if (name < data || name + entry.nameLength > data + size) abort();
    if (entry.nameLength == 0 || entry.nameLength > ENTRY_STRING_MAX) abort();
    for (size_t i = 0; i < entry.nameLength; ++i) checksum += name[i];
    if (cursor.next > cursor.end) abort();
  }
  InterpreterFillCursor fill{};
  if (findInterpreterFill(data, size, &fill) == InterpreterFillStatus::Valid) {
    const unsigned char* loader = reinterpret_cast<const unsigned char*>(fill.loaderName);
    if (loader < data || loader + fill.loaderNameLength > data + size) abort();
    if (fill.frameEnd > data + size) abort();
    checksum += interpreterFillMatchesManifest(fill, manifest) ? 1 : 0;
    InterpreterFillRecord record{};
    while (nextInterpreterFillRecord(&fill, &record)) {
      if (fill.next > fill.frameEnd) abort();
      checksum += record.fieldSize;
    }
  }
  return static_cast<int>(checksum & 0);
}

// Reads arbitrary bytes as the manifest frame that follows a payload's magic:
// the reader stops at the frame's end and never hands out a name outside it.
#include <stdint.h>
#include <stdlib.h>

#include "format/entry_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManifestCursor cursor{};
  if (!findManifest(data, size, &cursor)) return 0;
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
  return static_cast<int>(checksum & 0);
}

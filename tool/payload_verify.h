// Checking that a launcher's or a blob's payload decodes whole and would
// unpack, without writing anything.
#pragma once

#include <string>

#include "tool/payload_stream.h"

// Decodes the whole payload in `path` and checks what a launcher relies on
// and what a tool must write: the magic, every frame piece, the checksum
// when present, every record up to the end marker, names without a ".."
// component, a first record that is an executable regular file, a manifest
// that lists the records as they are (name, kind, mode bits, size), an
// index that agrees with the frames and the manifest, and the trailer.
// Throws ToolError naming the first problem and its offset.
PayloadTotals verifyPayload(const std::string& path);

// Listing the records of a payload, from a built launcher or a raw blob.
#pragma once

#include <stdio.h>

#include <string>

// Prints one line per record to out, in stream order:
//   kind TAB size TAB name            kind 'x' executable file, '-' file
//   l TAB target-length TAB name -> target
// The file is a launcher (the payload is its .zolvar.payload section) or a
// blob starting with "QOV". The frame is decoded in pieces and file
// contents are skipped, so memory use does not grow with the payload.
// Bytes after the end marker or after the frame are ignored. Throws
// ToolError "<path>: <reason>" for damaged input; lines printed before the
// damage was found stay printed.
void listPayload(const std::string& path, FILE* out);

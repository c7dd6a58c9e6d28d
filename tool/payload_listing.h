// Listing the records of a payload, from a built launcher or a raw blob.
#pragma once

#include <stdio.h>

#include <string>

enum class ListingStyle { Text, Json };

// Prints one line per record to out, in stream order. Text:
//   kind TAB size TAB name            kind 'x' executable file, '-' file
//   l TAB target-length TAB name -> target
// with names and targets escaped (escapeListingText), so that one record is
// always one line. Json: one object a line,
//   {"kind":"executable"|"file"|"link","size":N,"name":"...","target":null|"..."}
// and, in a payload packed with --bundle-libraries, "interpreter":{"offset":N,
// "size":N} after the target of each file whose interpreter field is
// filled at unpacking, and "loader":true for the loader that fills it.
// The file is a launcher (the payload is its .zolvar.payload section) or a
// blob starting with "QOV". The frame is decoded in pieces and file
// contents are skipped, so memory use does not grow with the payload.
// Bytes after the end marker or after the frame are ignored. Throws
// ToolError "<path>: <reason>" for damaged input; lines printed before the
// damage was found stay printed.
void listPayload(const std::string& path, FILE* out, ListingStyle style = ListingStyle::Text);

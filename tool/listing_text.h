// How names and link targets from a payload are shown, so that no byte in
// them can fake another line, column or entry of a listing.
#pragma once

#include <string>
#include <string_view>

// For the plain listing: backslash as \\, the control characters as \a \b
// \t \n \v \f \r or \ooo, and every byte that is not part of well-formed
// UTF-8 (or that encodes a C1 control) as \ooo; everything else unchanged.
std::string escapeListingText(std::string_view text);

// A JSON string, quotes included. Well-formed UTF-8 passes, control
// characters are escaped (\n, \t, ..., \u0001), and every byte of anything
// else (malformed UTF-8, an encoded C1 control) becomes \udc80..\udcff: one
// lone surrogate per byte, which a reader maps back to the byte as Python's
// "surrogateescape" does.
std::string jsonString(std::string_view text);

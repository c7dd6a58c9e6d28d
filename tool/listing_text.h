// How names and link targets from a payload are shown, so that no byte in
// them can fake another line, column or entry of a listing.
#pragma once

#include <string>
#include <string_view>

// For the plain listing: backslash as \\, the control characters as \a \b
// \t \n \v \f \r or \ooo, and every byte that is not part of well-formed
// UTF-8 (or that encodes a C1 control) as \ooo; everything else unchanged.
std::string escapeListingText(std::string_view text);

// Whether text is well-formed UTF-8 (controls included).
bool isWellFormedUtf8(std::string_view text);

// A JSON string of well-formed UTF-8 text, quotes included: control
// characters (C1 ones too) escaped (\n, \t, ..., \u0001, \u0085), everything
// else unchanged.
std::string jsonString(std::string_view text);

// The object member `"key":` and text as a JSON string when it is well-formed
// UTF-8; otherwise `"key":null,"key_hex":"..."` with every byte of it in two
// hexadecimal digits, since a JSON string cannot carry such bytes so that
// every reader gets them back.
std::string jsonTextMember(std::string_view key, std::string_view text);

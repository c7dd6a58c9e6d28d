/*
 * Turns bytes of unknown encoding into text for the plain listing and for JSON, with
 * sequenceLength as the one UTF-8 decoder behind both. The plain form reaches it through walkText,
 * which splits the input into printable pieces and single bytes to escape; the JSON functions call
 * it directly. jsonTextMember tests the whole text first and hands only well-formed UTF-8 to
 * jsonString. No state is kept between calls.
 */
#include "tool/listing_text.h"

#include <stdio.h>

namespace {

// The length of the well-formed UTF-8 sequence of a code point of U+0080 or
// above at text[at], or 0; *codePoint gets its value.
size_t sequenceLength(std::string_view text, size_t at, unsigned* codePoint) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  // Leads 0x80 to 0xc1 give 0: they are continuation bytes, or could only begin an overlong
  // two-byte form.
  size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  // The mask drops the length bits of the lead: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  // So 0xc3 0xa9 starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
  unsigned value = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  // Indexed by length, to refuse overlong forms: 0xe0 0x80 0x80 decodes to 0, below 0x800.
  static constexpr unsigned SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < SMALLEST[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  *codePoint = value;
  return length;
}

// The same for a code point of U+00A0 or above only, so C1 controls never
// count.
size_t printableSequenceLength(std::string_view text, size_t at) {
  // Stays 0 when the sequence is malformed, which then fails the same comparison as a C1 control.
  unsigned codePoint = 0;
  size_t length = sequenceLength(text, at, &codePoint);
  return codePoint >= 0xa0 ? length : 0;
}

std::string formatted(const char* format, unsigned value) {
  char text[16];
  snprintf(text, sizeof text, format, value);
  return text;
}

const char* shortEscape(unsigned char byte) {
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// Walks text, passing each printable stretch (ASCII or well-formed UTF-8)
// to `plain` and every other byte to `special`.
template <typename Plain, typename Special>
void walkText(std::string_view text, Plain plain, Special special) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7f) {
      plain(text.substr(at, 1), byte);
      ++at;
    } else if (size_t length = byte >= 0x80 ? printableSequenceLength(text, at) : 0; length > 0) {
      plain(text.substr(at, length), byte);
      at += length;
    } else {
      // Only one byte is consumed, so the next byte is tried as a fresh start.
      special(byte);
      ++at;
    }
  }
}

}  // namespace

std::string escapeListingText(std::string_view text) {
  std::string out;
  walkText(
      text,
      [&out](std::string_view piece, unsigned char byte) {
        out += byte == '\\' ? std::string_view("\\\\") : piece;
      },
      [&out](unsigned char byte) {
        const char* escape = shortEscape(byte);
        // Three digits in each case, so that a digit following in the text cannot be read as part
        // of the escape.
        out += escape != nullptr ? std::string(escape) : formatted("\\%03o", byte);
      });
  return out;
}

bool isWellFormedUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    unsigned codePoint = 0;
    size_t length =
        static_cast<unsigned char>(text[at]) < 0x80 ? 1 : sequenceLength(text, at, &codePoint);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    unsigned codePoint = byte;
    size_t length = byte < 0x80 ? 1 : sequenceLength(text, at, &codePoint);
    if (length == 0) length = 1;  // not well-formed: never given
    const char* escape = byte == '\a' || byte == '\v' ? nullptr : shortEscape(byte);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (escape != nullptr) {
      out += escape;
    } else if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0)) {
      out += formatted("\\u%04x", codePoint);
    } else {
      out += text.substr(at, length);
    }
    at += length;
  }
  return out + "\"";
}

std::string jsonTextMember(std::string_view key, std::string_view text) {
  // Appended, not concatenated: GCC 12 at -O3 takes "\"" + std::string for
  // an overlapping copy and fails the build.
  std::string member = "\"";
  member += key;
  member += "\":";
  if (isWellFormedUtf8(text)) return member + jsonString(text);
  member += "null,\"";
  member += key;
  member += "_hex\":\"";
  // Without the cast a negative char would widen to unsigned and print as eight digits.
  for (char c : text) member += formatted("%02x", static_cast<unsigned char>(c));
  return member + "\"";
}

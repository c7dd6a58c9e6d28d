#include "tool/listing_text.h"

#include <stdio.h>

namespace {

// The length of the well-formed UTF-8 sequence at text[at] for a code point
// of U+00A0 or above (so C1 controls never count), or 0.
size_t printableSequenceLength(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  unsigned codePoint = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  static constexpr unsigned SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < SMALLEST[length] || codePoint > 0x10ffff ||
      (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint < 0xa0) {
    return 0;
  }
  return length;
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
        out += escape != nullptr ? std::string(escape) : formatted("\\%03o", byte);
      });
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  walkText(
      text,
      [&out](std::string_view piece, unsigned char byte) {
        if (byte == '"' || byte == '\\') out += '\\';
        out += piece;
      },
      [&out](unsigned char byte) {
        const char* escape = byte == '\a' || byte == '\v' ? nullptr : shortEscape(byte);
        if (escape != nullptr) {
          out += escape;
        } else if (byte < 0x80) {
          out += formatted("\\u%04x", byte);
        } else {
          out += formatted("\\udc%02x", byte);
        }
      });
  return out + "\"";
}

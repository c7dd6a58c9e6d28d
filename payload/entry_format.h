// The payload container and its entry stream, shared by the launcher that
// reads them and the tool that writes them.
//
// Container: "QOV", one zstd frame, then an 8-byte little-endian trailer that
// holds the trailer's own offset (3 + frame length).
// Entry stream: records of  name NUL, flags byte, then either
// target NUL (link) or 8-byte little-endian size and the content (file);
// an empty name ends the stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr unsigned char PAYLOAD_MAGIC[3] = {'Q', 'O', 'V'};
constexpr size_t PAYLOAD_MAGIC_SIZE = 3;
constexpr size_t PAYLOAD_TRAILER_SIZE = 8;

constexpr unsigned char ENTRY_FLAG_EXECUTABLE = 1;
constexpr unsigned char ENTRY_FLAG_SYMLINK = 2;

// Longest name or link target: it is read with its NUL into 1024 bytes.
constexpr size_t ENTRY_STRING_MAX = 1023;

// The decoder's default limit; a frame with a larger window cannot be read.
constexpr int PAYLOAD_WINDOW_LOG_MAX = 27;

// The ELF section that holds the blob inside a built launcher.
#define PAYLOAD_SECTION_NAME ".zolvar.payload"

// The template a launcher uses when its builder gives none.
#define DEFAULT_PATH_SPEC "/var/tmp/brindlewharf-installer-{PID}-{TIME_US}-{RANDOM}"

inline uint64_t readLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

inline void writeLittleEndian64(unsigned char* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

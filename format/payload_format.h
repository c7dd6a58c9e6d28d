// The payload container and its entry stream: the one description that the
// launcher, which reads them, and the tool, which writes and inspects them,
// share. Header-only and free of I/O, so either side may include it.
//
// Container: "QOV", the zstd frames of the entry stream (skippable frames may
// sit between them), then an 8-byte little-endian trailer that holds the
// trailer's own offset.
// Entry stream: records of  name NUL, flags byte, then either
// target NUL (link) or 8-byte little-endian size and the content (file);
// an empty name ends the stream.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

constexpr unsigned char PAYLOAD_MAGIC[3] = {'Q', 'O', 'V'};
constexpr size_t PAYLOAD_MAGIC_SIZE = 3;
constexpr size_t PAYLOAD_TRAILER_SIZE = 8;

// Whether a blob of size bytes begins with the magic.
inline bool hasPayloadMagic(const unsigned char* head, uint64_t size) {
  return size >= PAYLOAD_MAGIC_SIZE && head[0] == PAYLOAD_MAGIC[0] && head[1] == PAYLOAD_MAGIC[1] &&
         head[2] == PAYLOAD_MAGIC[2];
}

constexpr unsigned char ENTRY_FLAG_EXECUTABLE = 1;
constexpr unsigned char ENTRY_FLAG_SYMLINK = 2;

// Longest name or link target: it is read with its NUL into ENTRY_NAME_SIZE
// bytes.
constexpr size_t ENTRY_STRING_MAX = 1023;
constexpr size_t ENTRY_NAME_SIZE = ENTRY_STRING_MAX + 1;

// The decoder's default limit; a frame with a larger window cannot be read.
constexpr int PAYLOAD_WINDOW_LOG_MAX = 27;

// The ELF section that holds the blob inside a built launcher.
#define PAYLOAD_SECTION_NAME ".zolvar.payload"

inline uint16_t loadLittleEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t loadLittleEndian32(const unsigned char* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

inline uint64_t loadLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

inline void storeLittleEndian16(unsigned char* bytes, uint16_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

inline void storeLittleEndian32(unsigned char* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void storeLittleEndian64(unsigned char* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Bytes of a record before its content (files) or in all (links, whose
// size is the target's length).
inline uint64_t entryRecordHeaderLength(size_t nameLength, unsigned char flags) {
  return (flags & ENTRY_FLAG_SYMLINK) != 0 ? nameLength + 2 : nameLength + 2 + 8;
}

inline uint64_t entryRecordLength(size_t nameLength, unsigned char flags, uint64_t size) {
  return (flags & ENTRY_FLAG_SYMLINK) != 0 ? nameLength + 2 + size + 1 : nameLength + 10 + size;
}

// The longest component of a name that a file system takes.
constexpr size_t ENTRY_COMPONENT_MAX = 255;

// A component over ENTRY_COMPONENT_MAX bytes can be written by no launcher.
inline bool entryNameHasLongComponent(const char* name, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '/') continue;
    if (i - start > ENTRY_COMPONENT_MAX) return true;
    start = i + 1;
  }
  return false;
}

// A ".." component would lead out of the directory an entry is written to.
inline bool entryNameLeavesDirectory(const char* name, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '/') continue;
    if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
    start = i + 1;
  }
  return false;
}

// The mode an executable entry ends with, from the mode it was created with:
// owner execute always, others execute only with group read, never group
// execute.
inline mode_t executableEntryMode(mode_t created) {
  mode_t mode = created & 07777;
  mode |= S_IXUSR;
  if ((mode & S_IRGRP) != 0) mode |= S_IXOTH;
  return mode;
}

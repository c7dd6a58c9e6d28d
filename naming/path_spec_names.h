// How a directory template reads: literal bytes, and {NAME} variables
// matched ignoring case: TEMP, HOME, CACHE_DIR, PROGRAM, PROGRAM_BASE,
// PROGRAM_DIR, PID, TIME, TIME_US, RANDOM. Free of any launcher state, so the
// tool checks templates with exactly the launcher's reading of them.
#pragma once

#include <stddef.h>

enum class PathSpecVariable {
  Temp,
  Program,
  ProgramBase,
  ProgramDir,
  Pid,
  Home,
  CacheDir,
  Random,
  TimeUs,
  Time,
  Unknown
};

// The longest name that can match is read into this many bytes.
constexpr size_t PATH_SPEC_NAME_SIZE = 1024;

PathSpecVariable lookUpPathSpecVariable(const char* name);

// Walks the template, calling onLiteral(byte) for bytes outside braces and
// onName(name, tooLong) for each closed name. A name longer than the buffer
// can match nothing: it is passed cut to the buffer, flagged too long. A '}'
// outside a name is an ordinary byte. Stops at the first callback that
// returns false, and then returns false itself.
template <typename OnLiteral, typename OnName>
bool walkPathSpec(const char* spec, OnLiteral onLiteral, OnName onName) {
  char name[PATH_SPEC_NAME_SIZE];
  size_t nameLength = 0;
  bool nameOpen = false;
  bool nameTooLong = false;
  for (const char* cursor = spec; *cursor != '\0'; ++cursor) {
    char byte = *cursor;
    if (byte == '{') {
      nameOpen = true;
      nameLength = 0;
      nameTooLong = false;
    } else if (nameOpen && byte == '}') {
      nameOpen = false;
      name[nameLength] = '\0';
      if (!onName(static_cast<const char*>(name), nameTooLong)) return false;
    } else if (nameOpen) {
      if (nameLength < PATH_SPEC_NAME_SIZE - 1) {
        name[nameLength++] = byte;
      } else {
        nameTooLong = true;
      }
    } else if (!onLiteral(byte)) {
      return false;
    }
  }
  return true;
}

// For checking a template at build time: true when spec holds a closed name
// that is no known variable; its first such name, cut to fit, is copied to
// unknownName (capacity bytes, at least 1). A name too long to be read is
// reported as its first 1023 bytes.
bool findUnknownPathSpecName(const char* spec, char* unknownName, size_t capacity);

// True when spec uses a variable whose value changes from run to run ({PID},
// {TIME}, {TIME_US}, {RANDOM}); the first such name, as written, is copied
// to perRunName (capacity bytes, at least 1).
bool findPerRunPathSpecName(const char* spec, char* perRunName, size_t capacity);

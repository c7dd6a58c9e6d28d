#include "naming/path_spec.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/run_end.h"
#include "naming/own_executable.h"
#include "naming/run_stable.h"

namespace {

constexpr size_t NAME_BUFFER_SIZE = 1024;

enum class Variable {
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

struct KnownName {
  const char* text;
  Variable variable;
};

constexpr KnownName KNOWN_NAMES[] = {
    {"TEMP", Variable::Temp},
    {"PROGRAM", Variable::Program},
    {"PROGRAM_BASE", Variable::ProgramBase},
    {"PROGRAM_DIR", Variable::ProgramDir},
    {"PID", Variable::Pid},
    {"HOME", Variable::Home},
    {"CACHE_DIR", Variable::CacheDir},
    {"RANDOM", Variable::Random},
    {"TIME_US", Variable::TimeUs},
    {"TIME", Variable::Time},
};

Variable lookUpVariable(const char* name) {
  for (const KnownName& known : KNOWN_NAMES) {
    if (strcasecmp(name, known.text) == 0) return known.variable;
  }
  return Variable::Unknown;
}

// The write position of one expansion, shared with the nested expansions it
// starts. `outermost` bounds the slash trim, which may reach back into text
// that an enclosing call wrote.
struct Output {
  char* outermost;
  char* position;
  size_t remaining;
};

void insertValue(Output& out, const char* value) {
  size_t length = strlen(value);
  if (length >= out.remaining) abortRun();
  memcpy(out.position, value, length + 1);
  out.position += length;
  out.remaining -= length;
}

void cutBack(Output& out, char* newEnd) {
  out.remaining += static_cast<size_t>(out.position - newEnd);
  out.position = newEnd;
  *newEnd = '\0';
}

void trimTrailingSlashes(Output& out) {
  char* end = out.position;
  while (end > out.outermost && end[-1] == '/') --end;
  cutBack(out, end);
}

// Leaves the directory part of the text from start to the write position,
// by the rules of dirname: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
void keepDirectoryPart(Output& out, char* start) {
  char* end = out.position;
  while (end > start + 1 && end[-1] == '/') --end;
  while (end > start && end[-1] != '/') --end;
  if (end == start) {
    // No slash: the directory is "." (one byte, always within the room the
    // whole path took).
    cutBack(out, start);
    insertValue(out, ".");
    return;
  }
  while (end > start + 1 && end[-1] == '/') --end;
  cutBack(out, end);
}

bool endsWithBinSuffix(const char* start, const char* end) {
  return end - start > 3 && strncasecmp(end - 4, ".bin", 4) == 0;
}

bool expandInto(Output& out, const char* spec);

bool insertHome(Output& out) {
  const char* home = getenv("HOME");
  if (home == nullptr) {
    struct passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return false;
    home = entry->pw_dir;
  }
  insertValue(out, home);
  trimTrailingSlashes(out);
  return true;
}

bool insertVariable(Output& out, Variable variable) {
  switch (variable) {
    case Variable::Temp: {
      const char* temp = getenv("TMPDIR");
      insertValue(out, temp != nullptr ? temp : "/tmp");
      trimTrailingSlashes(out);
      return true;
    }
    case Variable::Program:
      insertValue(out, ownExecutablePath());
      return true;
    case Variable::ProgramBase: {
      char* start = out.position;
      if (!expandInto(out, "{PROGRAM}")) return false;
      if (endsWithBinSuffix(start, out.position)) cutBack(out, out.position - 4);
      return true;
    }
    case Variable::ProgramDir: {
      char* start = out.position;
      if (!expandInto(out, "{PROGRAM}")) return false;
      if (out.position == start) return false;
      keepDirectoryPart(out, start);
      return true;
    }
    case Variable::Pid:
      insertValue(out, runStableValue(RunStableVariable::Pid));
      return true;
    case Variable::Home:
      return insertHome(out);
    case Variable::CacheDir: {
      const char* cache = getenv("XDG_CACHE_HOME");
      if (cache != nullptr && cache[0] == '/') {
        insertValue(out, cache);
      } else if (!expandInto(out, "{HOME}/.cache")) {
        return false;
      }
      trimTrailingSlashes(out);
      return true;
    }
    case Variable::Random:
      insertValue(out, runStableValue(RunStableVariable::Random));
      return true;
    case Variable::TimeUs:
      insertValue(out, runStableValue(RunStableVariable::TimeUs));
      return true;
    case Variable::Time:
      insertValue(out, runStableValue(RunStableVariable::Time));
      return true;
    case Variable::Unknown:
      return false;
  }
  return false;
}

// Walks the template's grammar, calling onLiteral for bytes outside braces and
// onName for each closed name. A name longer than the buffer can match
// nothing: it is passed cut to the buffer, flagged too long. A '}' outside a
// name is an ordinary byte. Stops at the first callback that returns false.
template <typename OnLiteral, typename OnName>
bool walkSpec(const char* spec, OnLiteral onLiteral, OnName onName) {
  char name[NAME_BUFFER_SIZE];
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
      if (nameLength < NAME_BUFFER_SIZE - 1) {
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

bool expandInto(Output& out, const char* spec) {
  *out.position = '\0';
  return walkSpec(
      spec,
      [&out](char byte) {
        if (out.remaining < 2) return false;
        *out.position++ = byte;
        --out.remaining;
        *out.position = '\0';
        return true;
      },
      [&out](const char* name, bool tooLong) {
        return !tooLong && insertVariable(out, lookUpVariable(name));
      });
}

}  // namespace

bool expandPathSpec(char* out, const char* spec, size_t capacity) {
  Output output{out, out, capacity};
  return expandInto(output, spec);
}

bool findUnknownPathSpecName(const char* spec, char* unknownName, size_t capacity) {
  bool found = false;
  walkSpec(
      spec, [](char) { return true; },
      [&](const char* name, bool tooLong) {
        if (!tooLong && lookUpVariable(name) != Variable::Unknown) return true;
        snprintf(unknownName, capacity, "%s", name);
        found = true;
        return false;
      });
  return found;
}

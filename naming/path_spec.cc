/*
 * Expands a template in one walk: walkPathSpec hands literal bytes and closed names to two
 * callbacks, which write at the position held in one Output. Variables built from others call
 * expandInto again on that same Output with a fixed inner template, then cut the result back.
 * Values are copied as they are, so braces inside them are not expanded. The text is
 * NUL-terminated after each write, which is why a failed expansion still leaves a readable prefix.
 */
#include "naming/path_spec.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/run_end.h"
#include "naming/own_executable.h"
#include "naming/path_spec_names.h"
#include "naming/run_stable.h"

namespace {

// The write position of one expansion, shared with the nested expansions it
// starts. `outermost` bounds the slash trim, which may reach back into text
// that an enclosing call wrote.
struct Output {
  char* outermost;
  char* position;
  // Counts the byte for the NUL too, so position + remaining stays at the end of the buffer
  // through inserts and cuts.
  size_t remaining;
};

// A value as long as the room left is refused, because its NUL needs a byte: "/tmp" takes 5.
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

// Works on the whole output, not just the last value: "///{HOME}" with HOME "/" ends up empty.
void trimTrailingSlashes(Output& out) {
  char* end = out.position;
  while (end > out.outermost && end[-1] == '/') --end;
  cutBack(out, end);
}

// Leaves the directory part of the text from start to the write position,
// by the rules of dirname: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
void keepDirectoryPart(Output& out, char* start) {
  // With "/opt/app//tool" the second loop drops "tool" and the last one both slashes, giving
  // "/opt/app". The bound start + 1 keeps the single slash of "/tool".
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

// A path that is nothing but ".bin" counts as well, and {PROGRAM_BASE} is then empty.
bool endsWithBinSuffix(const char* start, const char* end) {
  return end - start > 3 && strncasecmp(end - 4, ".bin", 4) == 0;
}

bool expandInto(Output& out, const char* spec);

// An empty HOME counts as set and inserts nothing; the password database is asked only when the
// variable is absent.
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

bool insertVariable(Output& out, PathSpecVariable variable) {
  switch (variable) {
    case PathSpecVariable::Temp: {
      const char* temp = getenv("TMPDIR");
      insertValue(out, temp != nullptr ? temp : "/tmp");
      trimTrailingSlashes(out);
      return true;
    }
    case PathSpecVariable::Program:
      insertValue(out, ownExecutablePath());
      return true;
    case PathSpecVariable::ProgramBase: {
      // The full path must fit before the suffix is cut: "/opt/app/tool.bin" needs 18 bytes
      // although 13 characters remain.
      char* start = out.position;
      if (!expandInto(out, "{PROGRAM}")) return false;
      if (endsWithBinSuffix(start, out.position)) cutBack(out, out.position - 4);
      return true;
    }
    case PathSpecVariable::ProgramDir: {
      char* start = out.position;
      if (!expandInto(out, "{PROGRAM}")) return false;
      // Without this test keepDirectoryPart would turn an empty path into ".".
      if (out.position == start) return false;
      keepDirectoryPart(out, start);
      return true;
    }
    case PathSpecVariable::Pid:
      insertValue(out, runStableValue(RunStableVariable::Pid));
      return true;
    case PathSpecVariable::Home:
      return insertHome(out);
    case PathSpecVariable::CacheDir: {
      const char* cache = getenv("XDG_CACHE_HOME");
      // An empty or relative value is passed over in favour of the home directory.
      if (cache != nullptr && cache[0] == '/') {
        insertValue(out, cache);
      } else if (!expandInto(out, "{HOME}/.cache")) {
        return false;
      }
      trimTrailingSlashes(out);
      return true;
    }
    case PathSpecVariable::Random:
      insertValue(out, runStableValue(RunStableVariable::Random));
      return true;
    case PathSpecVariable::TimeUs:
      insertValue(out, runStableValue(RunStableVariable::TimeUs));
      return true;
    case PathSpecVariable::Time:
      insertValue(out, runStableValue(RunStableVariable::Time));
      return true;
    case PathSpecVariable::Unknown:
      return false;
  }
  return false;
}

bool expandInto(Output& out, const char* spec) {
  *out.position = '\0';
  return walkPathSpec(
      spec,
      [&out](char byte) {
        // One byte for the character and one for the NUL: "abcd" in 4 bytes stops after "abc".
        if (out.remaining < 2) return false;
        *out.position++ = byte;
        --out.remaining;
        *out.position = '\0';
        return true;
      },
      [&out](const char* name, bool tooLong) {
        return !tooLong && insertVariable(out, lookUpPathSpecVariable(name));
      });
}

}  // namespace

bool expandPathSpec(char* out, const char* spec, size_t capacity) {
  Output output{out, out, capacity};
  return expandInto(output, spec);
}

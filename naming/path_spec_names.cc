/*
 * Maps names to variables through one table, and scans templates for names of a certain kind
 * without expanding them. Both scans let literals pass and return false from the name callback at
 * the first hit, which ends the walk; the captured flag then carries the answer.
 */
#include "naming/path_spec_names.h"

#include <strings.h>

#include "common/message_text.h"

namespace {

struct KnownName {
  const char* text;
  PathSpecVariable variable;
};

// Unknown has no row, being what a failed lookup returns. Whole names are compared, so TIME and
// TIME_US may stand in any order.
constexpr KnownName KNOWN_NAMES[] = {
    {"TEMP", PathSpecVariable::Temp},
    {"PROGRAM", PathSpecVariable::Program},
    {"PROGRAM_BASE", PathSpecVariable::ProgramBase},
    {"PROGRAM_DIR", PathSpecVariable::ProgramDir},
    {"PID", PathSpecVariable::Pid},
    {"HOME", PathSpecVariable::Home},
    {"CACHE_DIR", PathSpecVariable::CacheDir},
    {"RANDOM", PathSpecVariable::Random},
    {"TIME_US", PathSpecVariable::TimeUs},
    {"TIME", PathSpecVariable::Time},
};

}  // namespace

PathSpecVariable lookUpPathSpecVariable(const char* name) {
  for (const KnownName& known : KNOWN_NAMES) {
    if (strcasecmp(name, known.text) == 0) return known.variable;
  }
  return PathSpecVariable::Unknown;
}

// "{HOME}/{NOPE}{X}" reports NOPE. A name left open at the end is never passed to the callback and
// so is not reported.
bool findUnknownPathSpecName(const char* spec, char* unknownName, size_t capacity) {
  bool found = false;
  walkPathSpec(
      spec, [](char) { return true; },
      [&](const char* name, bool tooLong) {
        if (!tooLong && lookUpPathSpecVariable(name) != PathSpecVariable::Unknown) return true;
        unknownName[0] = '\0';
        appendCut(unknownName, capacity, name);
        found = true;
        return false;
      });
  return found;
}

bool findPerRunPathSpecName(const char* spec, char* perRunName, size_t capacity) {
  bool found = false;
  walkPathSpec(
      spec, [](char) { return true; },
      [&](const char* name, bool tooLong) {
        // A name too long to match is passed over here, as is an unknown one: "{NOPE}{PID}"
        // reports PID.
        PathSpecVariable variable =
            tooLong ? PathSpecVariable::Unknown : lookUpPathSpecVariable(name);
        if (variable != PathSpecVariable::Pid && variable != PathSpecVariable::Time &&
            variable != PathSpecVariable::TimeUs && variable != PathSpecVariable::Random) {
          return true;
        }
        perRunName[0] = '\0';
        appendCut(perRunName, capacity, name);
        found = true;
        return false;
      });
  return found;
}

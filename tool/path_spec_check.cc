#include "tool/path_spec_check.h"

#include <strings.h>

namespace {

constexpr const char* KNOWN_NAMES[] = {"TEMP",         "HOME",        "CACHE_DIR", "PROGRAM",
                                       "PROGRAM_BASE", "PROGRAM_DIR", "PID",       "TIME",
                                       "TIME_US",      "RANDOM"};

bool isKnownName(const std::string& name) {
  for (const char* known : KNOWN_NAMES) {
    if (strcasecmp(name.c_str(), known) == 0) return true;
  }
  return false;
}

}  // namespace

bool findUnknownPathSpecName(const std::string& spec, std::string* unknownName) {
  std::string name;
  bool nameOpen = false;
  for (char byte : spec) {
    if (byte == '{') {
      nameOpen = true;
      name.clear();
    } else if (nameOpen && byte == '}') {
      nameOpen = false;
      if (!isKnownName(name)) {
        *unknownName = name;
        return true;
      }
    } else if (nameOpen) {
      name += byte;
    }
  }
  return false;
}

#include "tool/path_spec_check.h"

#include "naming/path_spec_names.h"

bool findUnknownPathSpecName(const std::string& spec, std::string* unknownName) {
  // The launcher's own reading of the template, so both always agree.
  char name[1024];
  if (!findUnknownPathSpecName(spec.c_str(), name, sizeof name)) return false;
  *unknownName = name;
  return true;
}

bool findPerRunPathSpecName(const std::string& spec, std::string* perRunName) {
  char name[1024];
  if (!findPerRunPathSpecName(spec.c_str(), name, sizeof name)) return false;
  *perRunName = name;
  return true;
}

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

bool namesSharedDirectory(const std::string& spec) {
  // The last component as the launcher reads it: its literal text, and the
  // variables in it.
  std::string literal;
  int variables = 0;
  PathSpecVariable only = PathSpecVariable::Unknown;
  walkPathSpec(
      spec.c_str(),
      [&](char byte) {
        if (byte == '/') {
          literal.clear();
          variables = 0;
        } else {
          literal += byte;
        }
        return true;
      },
      [&](const char* name, bool) {
        only = lookUpPathSpecVariable(name);
        ++variables;
        return true;
      });
  if (variables == 0) return literal.empty() || literal == "." || literal == "..";
  if (variables > 1 || !literal.empty()) return false;
  return only == PathSpecVariable::Temp || only == PathSpecVariable::Home ||
         only == PathSpecVariable::CacheDir || only == PathSpecVariable::ProgramDir;
}

/*
 * Sorts a command's arguments into operands, options and flags in one left-to-right pass, then
 * checks the result against the OptionSpec. Faults of the pass itself, an unknown option or a
 * missing value, are thrown before the operand count, the required options and the file outputs
 * are looked at. asksForHelp is a separate scan without the spec, so it takes -h for a request
 * even where an option's value would stand.
 */
#include "tool/arguments.h"

std::string CommandLine::value(const std::string& option, const std::string& fallback) const {
  auto found = options.find(option);
  return found == options.end() ? fallback : found->second;
}

namespace {

bool isOperand(const std::string& argument) {
  return argument.empty() || argument[0] != '-' || argument == "-";
}

void checkOperands(const CommandLine& line, const OptionSpec& spec, const std::string& usage) {
  const std::vector<std::string>& names = spec.operands;
  // With k operands given, names[k] is the first one missing, so the message names the leftmost
  // gap.
  if (line.operands.size() < names.size()) {
    throw UsageError{"missing " + names[line.operands.size()], usage};
  }
  size_t most = names.size() + spec.optionalOperands.size();
  if (line.operands.size() > most) {
    throw UsageError{"unexpected argument " + line.operands[most], usage};
  }
}

}  // namespace

CommandLine parseArguments(const std::vector<std::string>& arguments, const OptionSpec& spec,
                           const std::string& usage) {
  CommandLine line;
  bool operandsOnly = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (operandsOnly || isOperand(argument)) {
      line.operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      operandsOnly = true;
      continue;
    }
    // Matched whole, before any split at '=', so "--quiet=1" is no flag and ends as the unknown
    // option --quiet.
    if (spec.flags.count(argument) != 0) {
      line.flags.insert(argument);
      continue;
    }
    std::string name = argument;
    std::string value;
    bool hasValue = false;
    size_t equals = argument.find('=');
    // Only the first '=' splits: "--a=b=c" gives the value "b=c". A single-dash "-o=x" is not
    // split.
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      hasValue = true;
    }
    if (spec.valueOptions.count(name) == 0) throw UsageError{"unknown option " + name, usage};
    if (!hasValue) {
      if (i + 1 >= arguments.size()) {
        throw UsageError{"option " + name + " needs an argument", usage};
      }
      // Takes the next argument whatever it looks like, even "--" or a flag's name; the increment
      // keeps the loop from reading it again.
      value = arguments[++i];
    }
    line.options[name] = value;
  }
  checkOperands(line, spec, usage);
  for (const std::string& option : spec.required) {
    if (line.options.count(option) == 0) throw UsageError{"missing " + option, usage};
  }
  for (const std::string& option : spec.fileOutputs) {
    if (line.value(option, "") == "-") {
      throw UsageError{option +
                           " -: the output cannot be standard output: it is made as a file "
                           "and moved into place (a launcher is linked, not streamed); name a file",
                       usage};
    }
  }
  return line;
}

bool asksForHelp(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") return false;
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

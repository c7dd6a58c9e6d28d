// The command line of one command: operands, options that take a value and
// flags that take none, checked against what the command accepts.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// A wrong command line: exit status 2, the reason and then the usage text.
struct UsageError {
  std::string reason;
  std::string usage;
};

// What a command accepts.
struct OptionSpec {
  std::set<std::string> valueOptions;  // "--name VALUE" or "--name=VALUE"
  std::set<std::string> flags;
  std::vector<std::string> operands;  // their names, all required, in order
  std::vector<std::string> required;  // value options that must be given
  // Operands after those, each of which may be left out.
  std::vector<std::string> optionalOperands;
  // Value options that name a file to write: "-" for standard output is
  // refused, since what is written there must be a file.
  std::set<std::string> fileOutputs;
};

struct CommandLine {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;

  bool has(const std::string& flag) const {
    return flags.count(flag) != 0;
  }
  std::string value(const std::string& option, const std::string& fallback) const;

  bool operator==(const CommandLine&) const = default;
};

// Splits a command's arguments (those after its name): "--" makes the rest
// operands, a later option wins. Throws UsageError with `usage` for an
// unknown option, a missing value, a wrong number of operands, a missing
// required option or "-" as a file output, in that order of checking.
CommandLine parseArguments(const std::vector<std::string>& arguments, const OptionSpec& spec,
                           const std::string& usage);

// True when --help or -h comes before any "--".
bool asksForHelp(const std::vector<std::string>& arguments);

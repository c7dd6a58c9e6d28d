// The table of zolvar's commands, each with its usage, help, what it
// accepts and the function that runs it, and the reading of a whole
// command line against that table.
#pragma once

#include <string>
#include <vector>

#include "tool/arguments.h"

struct Command {
  const char* name;
  const char* synopsis;  // in the overview: "pack DIR --program REL -o OUT"
  const char* summary;   // in the overview, after the synopsis
  const char* usage;     // the first line of --help and of a usage error
  const char* help;      // what follows the usage line in --help
  OptionSpec accepts;
  // Runs the command over its checked command line; returns the exit
  // status, throws ToolError for a failure.
  int (*run)(const CommandLine& line);
};

const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

// `zolvar --help`: the overview with every command of the table.
std::string mainHelp();

// What a command line asks for.
struct Invocation {
  enum class Action { MainHelp, CommandHelp, Version, Run };
  Action action = Action::MainHelp;
  const Command* command = nullptr;  // for CommandHelp and Run
  CommandLine line;                  // for Run
};

// Reads argv[1..] (the arguments after the program's name). Throws
// UsageError for a missing or unknown command and for a command line that
// its command does not accept; a --help anywhere before "--" wins over
// such a line.
Invocation parseInvocation(const std::vector<std::string>& arguments);

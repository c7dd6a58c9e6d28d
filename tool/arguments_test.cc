// The command line read against the command table, without running the tool.
#include "tool/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/commands.h"

namespace {

using Action = Invocation::Action;

// Quotes each argument so that an empty one still shows in a failure message.
std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "'" + argument + "' ";
  return text;
}

// The first argument is the command's name, which picks the table entry; the expected line holds
// only what follows it.
TEST(CommandLineParser, SplitsOperandsOptionsAndFlags) {
  struct Case {
    std::vector<std::string> arguments;
    CommandLine line;
  };
  // Several rows pin down what a leading dash means. "--level -3" takes "-3" as a value, and
  // "--program --quiet" takes "--quiet" as one, so the flag set stays empty. "--spec=" is present
  // with an empty value and does not consume the "-" after it, which becomes an operand. In
  // "extract -- -- -h" the first "--" ends the options, so the second and "-h" are operands.
  const Case cases[] = {
      {{"pack", "app", "--program", "bin/run", "-o", "out"},
       {{"app"}, {{"--program", "bin/run"}, {"-o", "out"}}, {}}},
      {{"pack", "--program=bin/run", "app", "-o", "out", "--quiet", "--no-strip"},
       {{"app"}, {{"--program", "bin/run"}, {"-o", "out"}}, {"--quiet", "--no-strip"}}},
      {{"pack", "app", "--program", "a", "--program", "b", "-o", "out", "--level", "-3"},
       {{"app"}, {{"--program", "b"}, {"-o", "out"}, {"--level", "-3"}}, {}}},
      {{"pack", "--program", "--quiet", "-o", "out", "--spec=", "-"},
       {{"-"}, {{"--program", "--quiet"}, {"-o", "out"}, {"--spec", ""}}, {}}},
      {{"link", "-o", "out", "--", "--blob"}, {{"--blob"}, {{"-o", "out"}}, {}}},
      {{"extract", "", "dir"}, {{"", "dir"}, {}, {}}},
      {{"extract", "--", "--", "-h"}, {{"--", "-h"}, {}, {}}},
      {{"check-spec"}, {{}, {}, {}}},
      {{"check-spec", "--level", "3", "{TEMP}/x"}, {{"{TEMP}/x"}, {{"--level", "3"}}, {}}},
  };
  for (const Case& testCase : cases) {
    Invocation invocation;
    try {
      // Caught here so that a rejected row is reported and the remaining rows still run.
      invocation = parseInvocation(testCase.arguments);
    } catch (const UsageError& error) {
      ADD_FAILURE() << shown(testCase.arguments) << ": " << error.reason;
      continue;
    }
    EXPECT_EQ(invocation.action, Action::Run) << shown(testCase.arguments);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(invocation.command, nullptr) << shown(testCase.arguments);
    EXPECT_EQ(invocation.command->name, testCase.arguments[0]);
    EXPECT_EQ(invocation.line, testCase.line) << shown(testCase.arguments);
  }
}

TEST(CommandLineParser, HelpAndVersionNeedNothingElse) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    const char* command;
  };
  // The place of the help option matters: "-h pack" gives the main help, while "pack --frob -h"
  // gives the help of pack. The latter also shows that help wins over an unknown option, which
  // would otherwise throw.
  const Case cases[] = {
      {{"--help"}, Action::MainHelp, nullptr},
      {{"-h", "pack"}, Action::MainHelp, nullptr},
      {{"help"}, Action::MainHelp, nullptr},
      {{"help", "verify", "extra"}, Action::CommandHelp, "verify"},
      {{"pack", "--frob", "-h"}, Action::CommandHelp, "pack"},
      {{"extract", "--help", "--", "x"}, Action::CommandHelp, "extract"},
      {{"--version", "ignored"}, Action::Version, nullptr},
      {{"-V"}, Action::Version, nullptr},
  };
  for (const Case& testCase : cases) {
    Invocation invocation = parseInvocation(testCase.arguments);
    EXPECT_EQ(invocation.action, testCase.action) << shown(testCase.arguments);
    // EXPECT_EQ compares char pointers by address, so the expected name is fetched from the table
    // through findCommand and not taken from the row's literal.
    EXPECT_EQ(invocation.command == nullptr ? nullptr : invocation.command->name,
              testCase.command == nullptr ? nullptr : findCommand(testCase.command)->name)
        << shown(testCase.arguments);
  }
}

TEST(CommandLineParser, AWrongLineNamesTheFirstFaultAndCarriesTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
    const char* usageOf;  // a command, or nullptr for the overview
  };
  // Rows with two faults fix which one is reported. "pack app --frob=1 --program" has an unknown
  // option and then a missing value: the left one wins, and its name is given without "=1". "link
  // blob -o out --level 3" is refused although pack takes --level, since options are checked per
  // command.
  const Case cases[] = {
      {{}, "missing command", nullptr},
      {{"frobnicate"}, "unknown command frobnicate", nullptr},
      {{"help", "nope"}, "unknown command nope", nullptr},
      {{"pack", "app", "--program", "run", "-o", "out", "--frob", "1"},
       "unknown option --frob",
       "pack"},
      {{"pack", "app", "--frob=1", "--program"}, "unknown option --frob", "pack"},
      {{"pack", "app", "-o", "out", "--program"}, "option --program needs an argument", "pack"},
      {{"pack", "--program", "run", "-o", "out"}, "missing DIR", "pack"},
      {{"pack", "app", "app", "--program", "run", "-o", "out"}, "unexpected argument app", "pack"},
      {{"pack", "app", "-o", "out"}, "missing --program", "pack"},
      {{"pack", "app", "--program", "run"}, "missing -o", "pack"},
      {{"pack", "app", "--quiet=1", "--program", "run", "-o", "out"},
       "unknown option --quiet",
       "pack"},
      {{"link", "blob", "-o", "out", "--level", "3"}, "unknown option --level", "link"},
      {{"link", "blob"}, "missing -o", "link"},
      {{"list", "--all", "file"}, "unknown option --all", "list"},
      {{"extract", "file"}, "missing DIR", "extract"},
      {{"extract", "file", "dir", "more"}, "unexpected argument more", "extract"},
      {{"verify", "-o", "x", "file"}, "unknown option -o", "verify"},
      {{"check-spec", "a", "b"}, "unexpected argument b", "check-spec"},
      {{"pack", "app", "--program", "run", "-o", "-"},
       "-o -: the output cannot be standard output: it is made as a file and moved into place (a "
       "launcher is linked, not streamed); name a file",
       "pack"},
      {{"link", "blob", "-o", "-"},
       "-o -: the output cannot be standard output: it is made as a file and moved into place (a "
       "launcher is linked, not streamed); name a file",
       "link"},
  };
  for (const Case& testCase : cases) {
    try {
      parseInvocation(testCase.arguments);
      // Reached only when nothing was thrown; without it a wrongly accepted line would pass
      // unnoticed.
      ADD_FAILURE() << "accepted: " << shown(testCase.arguments);
    } catch (const UsageError& error) {
      EXPECT_EQ(error.reason, testCase.reason) << shown(testCase.arguments);
      // Where no command could be determined, the error must carry the main help in place of a
      // command's usage.
      std::string usage =
          testCase.usageOf == nullptr ? mainHelp() : findCommand(testCase.usageOf)->usage;
      EXPECT_EQ(error.usage, usage) << shown(testCase.arguments);
    }
  }
}

TEST(CommandLineParser, TheOverviewListsEveryCommandOfTheTable) {
  std::string help = mainHelp();
  for (const Command& command : commands()) {
    // The newline and two spaces tie the synopsis to the start of a help line, and the trailing
    // space keeps it from matching as the mere beginning of a longer one.
    EXPECT_NE(help.find(std::string("\n  ") + command.synopsis + " "), std::string::npos)
        << command.name;
    // rfind from position 0 can match only at the very start, so a result of 0 means that the
    // usage text begins with this prefix.
    EXPECT_EQ(std::string(command.usage).rfind(std::string("usage: zolvar ") + command.name, 0),
              0u);
  }
}

}  // namespace

// The manual page's source and the tool's --help texts name the same
// commands and options, so that neither drifts from the other.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/launcher_builder.h"
#include "tests/support/scratch_dir.h"
#include "tool/commands.h"

namespace zolvar::test {
namespace {

using Options = std::set<std::string>;

// The options of each "## COMMAND ..." section and of "# OPTIONS" (as ""):
// the `-x` names at the start of its "- " items.
std::map<std::string, Options> manualPageOptions() {
  std::map<std::string, Options> sections;
  std::istringstream page(readFile(std::string(sourceDir()) + "/doc/zolvar.1.md"));
  const std::regex name("`(-[-A-Za-z0-9]*)`");
  std::string section;
  bool inCommands = false;
  std::string line;
  while (std::getline(page, line)) {
    if (line.rfind("# ", 0) == 0) {
      inCommands = line == "# COMMANDS";
      section = line == "# OPTIONS" ? "" : "-";
      if (section == "") sections[section];
    } else if (inCommands && line.rfind("## ", 0) == 0) {
      section = line.substr(3, line.find(' ', 3) - 3);
      sections[section];
    } else if (line.rfind("- `-", 0) == 0 && section != "-") {
      for (std::sregex_iterator match(line.begin(), line.end(), name), end; match != end; ++match) {
        sections[section].insert((*match)[1]);
      }
    }
  }
  return sections;
}

// The options that a command's --help lists, one an indented line.
Options helpOptions(const std::string& help) {
  Options options;
  std::istringstream text(help);
  const std::regex item("^  (-[-A-Za-z0-9]*)");
  std::string line;
  std::smatch match;
  while (std::getline(text, line)) {
    if (std::regex_search(line, match, item)) options.insert(match[1]);
  }
  return options;
}

TEST(ManualPage, ListsTheCommandsAndOptionsThatHelpLists) {
  std::map<std::string, Options> page = manualPageOptions();
  std::map<std::string, Options> help;
  for (const Command& command : commands()) help[command.name] = helpOptions(command.help);
  // The tool's own: -h and -V are named in the overview beside the long names.
  help[""] = {"--help", "-h", "--version", "-V"};
  for (const std::string& option : help[""]) {
    EXPECT_NE(mainHelp().find(option), std::string::npos) << option;
  }
  EXPECT_EQ(page, help);
  EXPECT_FALSE(help["pack"].empty());
}

}  // namespace
}  // namespace zolvar::test

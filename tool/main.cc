// zolvar: builds single-file launchers from application directories and
// inspects the payload of a launcher or blob.
#include <stdio.h>

#include <exception>
#include <string>
#include <vector>

#include "tool/commands.h"
#include "tool/file_util.h"

#ifndef ZOLVAR_VERSION
#define ZOLVAR_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int printAndFlush(const std::string& text) {
  fputs(text.c_str(), stdout);
  flushStandardOutput();
  return 0;
}

int perform(const Invocation& invocation) {
  switch (invocation.action) {
    case Invocation::Action::MainHelp:
      return printAndFlush(mainHelp());
    case Invocation::Action::CommandHelp:
      return printAndFlush(std::string(invocation.command->usage) + "\n\n" +
                           invocation.command->help);
    case Invocation::Action::Version:
      return printAndFlush("zolvar " ZOLVAR_VERSION "\n");
    case Invocation::Action::Run:
      break;
  }
  return invocation.command->run(invocation.line);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return perform(parseInvocation(std::vector<std::string>(argv + 1, argv + argc)));
  } catch (const UsageError& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n%s", error.reason.c_str(), error.usage.c_str());
    if (error.usage.back() != '\n') fputc('\n', stderr);
    return EXIT_USAGE;
  } catch (const std::exception& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n", error.what());
    return EXIT_FAILED;
  }
}

// zolvar: builds single-file launchers from application directories and
// inspects the payload of a launcher or blob.
#include <stdio.h>

#include <exception>
#include <new>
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

// What the command works on, as far as its command line says: "verify
// FILE", "pack DIR". Only prints, so that it takes no memory.
void printWhatItWorkedOn(const Invocation& invocation) {
  if (invocation.command == nullptr) return;
  fprintf(stderr, "%s", invocation.command->name);
  if (!invocation.line.operands.empty()) {
    fprintf(stderr, " %s", invocation.line.operands.front().c_str());
  }
  fputs(": ", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  Invocation invocation;
  try {
    invocation = parseInvocation(std::vector<std::string>(argv + 1, argv + argc));
    return perform(invocation);
  } catch (const UsageError& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n%s", error.reason.c_str(), error.usage.c_str());
    if (error.usage.back() != '\n') fputc('\n', stderr);
    return EXIT_USAGE;
  } catch (const std::bad_alloc&) {
    fflush(stdout);
    fputs("zolvar: ", stderr);
    printWhatItWorkedOn(invocation);
    fputs("out of memory\n", stderr);
    return EXIT_FAILED;
  } catch (const std::exception& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n", error.what());
    return EXIT_FAILED;
  }
}

// zolvar: builds single-file launchers from application directories and
// lists the payload of a launcher or blob.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "payload/entry_format.h"
#include "tool/file_util.h"
#include "tool/launcher_linker.h"
#include "tool/pack.h"
#include "tool/path_spec_check.h"
#include "tool/payload_listing.h"
#include "tool/payload_writer.h"
#include "tool/tool_error.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const PACK_USAGE =
    "usage: zolvar pack DIR --program REL -o OUT [--spec TEMPLATE] [--level N] "
    "[--window-log N] [--runtime DIR]";
const char* const LINK_USAGE = "usage: zolvar link BLOB -o OUT [--spec TEMPLATE] [--runtime DIR]";
const char* const LIST_USAGE = "usage: zolvar list FILE";

// A wrong command line: the reason and the command's usage line.
struct UsageError {
  std::string reason;
  const char* usage;
};

struct CommandLine {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;
};

// Splits arguments into operands and the options the command accepts, each
// taking one value ("--name VALUE" or "--name=VALUE"; a later one wins).
CommandLine parseArguments(int argc, char** argv, const std::set<std::string>& accepted,
                           const char* usage) {
  CommandLine line;
  bool operandsOnly = false;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (operandsOnly || argument.empty() || argument[0] != '-' || argument == "-") {
      line.operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      operandsOnly = true;
      continue;
    }
    std::string name = argument;
    std::string value;
    bool hasValue = false;
    size_t equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      hasValue = true;
    }
    if (accepted.count(name) == 0) throw UsageError{"unknown option " + name, usage};
    if (!hasValue) {
      if (i + 1 >= argc) throw UsageError{"option " + name + " needs an argument", usage};
      value = argv[++i];
    }
    line.options[name] = value;
  }
  return line;
}

std::string optionValue(const CommandLine& line, const std::string& name,
                        const std::string& fallback) {
  auto found = line.options.find(name);
  return found == line.options.end() ? fallback : found->second;
}

std::string requiredOption(const CommandLine& line, const std::string& name, const char* usage) {
  auto found = line.options.find(name);
  if (found == line.options.end()) throw UsageError{"missing " + name, usage};
  return found->second;
}

void requireOperands(const CommandLine& line, size_t count, const char* what, const char* usage) {
  if (line.operands.size() < count) throw UsageError{std::string("missing ") + what, usage};
  if (line.operands.size() > count) {
    throw UsageError{"unexpected argument " + line.operands[count], usage};
  }
}

int parseInteger(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
    throw ToolError(option + ": not a number: " + text);
  }
  return static_cast<int>(value);
}

void checkPathSpec(const std::string& spec) {
  std::string unknown;
  if (findUnknownPathSpecName(spec, &unknown)) {
    throw ToolError("--spec " + spec + ": unknown variable {" + unknown + "}");
  }
}

int runPack(int argc, char** argv) {
  auto started = std::chrono::steady_clock::now();
  CommandLine line = parseArguments(
      argc, argv, {"--program", "-o", "--spec", "--level", "--window-log", "--runtime"},
      PACK_USAGE);
  requireOperands(line, 1, "DIR", PACK_USAGE);
  std::string program = requiredOption(line, "--program", PACK_USAGE);
  std::string output = requiredOption(line, "-o", PACK_USAGE);
  std::string spec = optionValue(line, "--spec", DEFAULT_PATH_SPEC);
  CompressionSettings settings;
  settings.level = parseInteger("--level", optionValue(line, "--level", "19"));
  settings.windowLog = parseInteger("--window-log", optionValue(line, "--window-log", "23"));
  const std::string& dir = line.operands[0];

  checkCompressionSettings(settings);
  checkPathSpec(spec);
  RuntimeFiles runtime = findRuntime(optionValue(line, "--runtime", ""));
  PackPlan plan = planPack(dir, program);
  for (const std::string& warning : plan.warnings) fprintf(stderr, "zolvar: %s\n", warning.c_str());
  // Reserved only after the walk, so that an output inside DIR is not packed.
  PendingOutput pending(output);

  PrivateTempDir work;
  std::string blobPath = work.file("payload.blob");
  PayloadWriter writer(blobPath, settings);
  StreamTotals totals = writeEntryStream(plan, writer);
  uint64_t blobLength = writer.finish();
  linkLauncher(runtime, blobPath, blobLength, spec, work, pending.temporaryPath());
  pending.commit();

  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double percent = totals.contentBytes == 0 ? 0.0
                                            : 100.0 * static_cast<double>(blobLength) /
                                                  static_cast<double>(totals.contentBytes);
  printf("packed %llu entries, %llu bytes into %llu bytes (%.1f%%) in %.1f s -> %s\n",
         static_cast<unsigned long long>(totals.entries),
         static_cast<unsigned long long>(totals.contentBytes),
         static_cast<unsigned long long>(blobLength), percent, seconds, output.c_str());
  return 0;
}

int runLink(int argc, char** argv) {
  CommandLine line = parseArguments(argc, argv, {"-o", "--spec", "--runtime"}, LINK_USAGE);
  requireOperands(line, 1, "BLOB", LINK_USAGE);
  std::string output = requiredOption(line, "-o", LINK_USAGE);
  std::string spec = optionValue(line, "--spec", DEFAULT_PATH_SPEC);
  const std::string& blob = line.operands[0];

  RuntimeFiles runtime = findRuntime(optionValue(line, "--runtime", ""));
  UniqueFd blobFd(open(blob.c_str(), O_RDONLY | O_CLOEXEC));
  if (blobFd.get() < 0) throw osError(blob, errno);
  uint64_t blobLength = fileSize(blobFd.get(), blob);
  PendingOutput pending(output);
  PrivateTempDir work;
  linkLauncher(runtime, blob, blobLength, spec, work, pending.temporaryPath());
  pending.commit();
  return 0;
}

int runList(int argc, char** argv) {
  CommandLine line = parseArguments(argc, argv, {}, LIST_USAGE);
  requireOperands(line, 1, "FILE", LIST_USAGE);
  listPayload(line.operands[0], stdout);
  if (fflush(stdout) != 0) throw osError("standard output", errno);
  return 0;
}

void printUsage(FILE* stream) {
  fprintf(stream, "%s\n       %s\n       %s\n", PACK_USAGE, LINK_USAGE + 7, LIST_USAGE + 7);
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "pack") return runPack(argc, argv);
    if (command == "link") return runLink(argc, argv);
    if (command == "list") return runList(argc, argv);
    if (command == "--help" || command == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (command.empty()) {
      fprintf(stderr, "zolvar: missing command\n");
    } else {
      fprintf(stderr, "zolvar: unknown command %s\n", command.c_str());
    }
    printUsage(stderr);
    return EXIT_USAGE;
  } catch (const UsageError& error) {
    fprintf(stderr, "zolvar: %s\n%s\n", error.reason.c_str(), error.usage);
    return EXIT_USAGE;
  } catch (const ToolError& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n", error.what());
    return EXIT_FAILED;
  } catch (const std::exception& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n", error.what());
    return EXIT_FAILED;
  }
}

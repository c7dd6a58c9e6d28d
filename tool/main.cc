// zolvar: builds single-file launchers from application directories and
// inspects the payload of a launcher or blob.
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

#include "format/payload_format.h"
#include "naming/default_path_spec.h"
#include "tool/file_util.h"
#include "tool/launcher_linker.h"
#include "tool/pack.h"
#include "tool/path_spec_check.h"
#include "tool/payload_extract.h"
#include "tool/payload_listing.h"
#include "tool/payload_verify.h"
#include "tool/payload_writer.h"
#include "tool/tool_error.h"

#ifndef ZOLVAR_VERSION
#define ZOLVAR_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Command {
  const char* name;
  const char* usage;
  const char* help;  // what follows the usage line in --help
};

const Command PACK = {
    "pack",
    "usage: zolvar pack DIR --program REL -o OUT [--spec TEMPLATE] [--level N] "
    "[--window-log N] [--runtime DIR] [--no-strip] [--quiet] [--progress]",
    "Packs every regular file and symbolic link below DIR into OUT, one executable\n"
    "that unpacks them into a fresh directory, runs REL with its own arguments,\n"
    "removes the directory again and exits with the program's status.\n"
    "\n"
    "  --program REL    the program to run, relative to DIR; must be executable\n"
    "  -o OUT           the launcher to write (replaced in one step)\n"
    "  --spec TEMPLATE  where the launcher unpacks; default\n"
    "                   " DEFAULT_PATH_SPEC
    "\n"
    "                   variables: {TEMP} {HOME} {CACHE_DIR} {PROGRAM} {PROGRAM_BASE}\n"
    "                   {PROGRAM_DIR} {PID} {TIME} {TIME_US} {RANDOM}\n"
    "  --level N        zstd compression level (default 19)\n"
    "  --window-log N   zstd window, 10 to 27 (default 23); the launcher needs\n"
    "                   about 2^N bytes of memory to unpack\n"
    "  --runtime DIR    the launcher runtime (default ../lib/zolvar beside zolvar)\n"
    "  --no-strip       keep the launcher's symbol table\n"
    "  --quiet          print nothing but errors\n"
    "  --progress       show progress even when standard error is no terminal\n"
    "\n"
    "A C compiler ($CC, else cc, gcc or clang) links the launcher. The same DIR\n"
    "and options give the same bytes, whatever the file times and the order of\n"
    "files on disk.\n"
    "\n"
    "example:\n"
    "  zolvar pack build/stage --program bin/myapp -o myapp \\\n"
    "      --spec '{CACHE_DIR}/myapp-{PID}-{RANDOM}'\n"};

const Command LINK = {
    "link", "usage: zolvar link BLOB -o OUT [--spec TEMPLATE] [--runtime DIR] [--no-strip]",
    "Links a payload blob that is already made (\"QOV\", one zstd frame, the\n"
    "trailer) into the launcher OUT, as it is.\n"
    "\n"
    "  -o OUT           the launcher to write\n"
    "  --spec TEMPLATE  where the launcher unpacks (as for pack)\n"
    "  --runtime DIR    the launcher runtime (default ../lib/zolvar beside zolvar)\n"
    "  --no-strip       keep the launcher's symbol table\n"
    "\n"
    "example:\n"
    "  zolvar link payload.blob -o myapp\n"};

const Command LIST = {
    "list", "usage: zolvar list FILE",
    "Prints the entries of a launcher or a blob in the order they unpack, one a\n"
    "line: 'x' (executable), '-' (file) or 'l' (link), a tab, the size (of a\n"
    "link: its target's length), a tab, the name, and for a link \" -> target\".\n"
    "\n"
    "example:\n"
    "  zolvar list myapp\n"};

const Command EXTRACT = {
    "extract", "usage: zolvar extract FILE DIR",
    "Writes the payload of a launcher or a blob into DIR as the launcher would,\n"
    "without running anything: directories with mode 0700, files with 0666 and\n"
    "executables with the launcher's execute bits, reduced by the umask, links\n"
    "as links. Names that would leave DIR (absolute, with a .. component, or\n"
    "through a symbolic link) are refused.\n"
    "\n"
    "example:\n"
    "  zolvar extract myapp /tmp/myapp-files\n"};

const Command VERIFY = {
    "verify", "usage: zolvar verify FILE",
    "Decodes the whole payload of a launcher or a blob and checks every record,\n"
    "the checksum and the trailer. Prints a one-line summary, or the first\n"
    "problem with its offset and exits with status 1; compressed offsets count\n"
    "bytes of FILE, stream offsets bytes of the decompressed entry stream.\n"
    "\n"
    "example:\n"
    "  zolvar verify myapp\n"};

const Command* const COMMANDS[] = {&PACK, &LINK, &LIST, &EXTRACT, &VERIFY};

const char* const MAIN_HELP =
    "usage: zolvar COMMAND [ARGUMENTS]\n"
    "       zolvar COMMAND --help | zolvar --help | zolvar --version\n"
    "\n"
    "Turns an application directory into one self-extracting Linux executable.\n"
    "\n"
    "commands:\n"
    "  pack DIR --program REL -o OUT   pack a directory into a launcher\n"
    "  link BLOB -o OUT                link a payload blob into a launcher\n"
    "  list FILE                       print the entries of a launcher or blob\n"
    "  extract FILE DIR                write the payload into DIR, running nothing\n"
    "  verify FILE                     decode and check the whole payload\n"
    "\n"
    "example:\n"
    "  zolvar pack build/stage --program bin/myapp -o myapp && ./myapp --help\n";

// A wrong command line: the reason and the command's usage line.
struct UsageError {
  std::string reason;
  const char* usage;
};

struct CommandLine {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
};

// Splits arguments into operands, the options the command accepts, each
// taking one value ("--name VALUE" or "--name=VALUE"; a later one wins),
// and its flags, which take none.
CommandLine parseArguments(int argc, char** argv, const std::set<std::string>& accepted,
                           const std::set<std::string>& flags, const char* usage) {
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
    if (flags.count(argument) != 0) {
      line.flags.insert(argument);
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

void requireOperands(const CommandLine& line, const std::vector<const char*>& names,
                     const char* usage) {
  if (line.operands.size() < names.size()) {
    throw UsageError{std::string("missing ") + names[line.operands.size()], usage};
  }
  if (line.operands.size() > names.size()) {
    throw UsageError{"unexpected argument " + line.operands[names.size()], usage};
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

void flushStandardOutput() {
  if (fflush(stdout) != 0) throw osError("standard output", errno);
}

std::string mebibytes(double bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

// One status line on standard error, redrawn in place with \r: shown only
// for packs that have run a second (or from the start when forced), at most
// a few times a second, and wiped when the pack is done.
class ProgressLine {
 public:
  ProgressLine(uint64_t total, bool enabled, bool forced)
      : total_(total), enabled_(enabled), forced_(forced), started_(Clock::now()) {}

  void update(uint64_t done) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - started_).count();
    if (!forced_ && elapsed < 1.0) return;
    if (shown_ && now - lastDrawn_ < std::chrono::milliseconds(200)) return;
    lastDrawn_ = now;
    shown_ = true;
    // A file that grew since the walk must not show more than all.
    if (done > total_) done = total_;
    double percent = total_ == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total_;
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    fprintf(stderr, "\rzolvar: packing %s of %s (%.0f%%), %s/s\033[K",
            mebibytes(static_cast<double>(done)).c_str(),
            mebibytes(static_cast<double>(total_)).c_str(), percent, mebibytes(rate).c_str());
    fflush(stderr);
  }

  void finish() {
    if (shown_) fputs("\r\033[K", stderr);
    shown_ = false;
  }

  ~ProgressLine() {
    finish();
  }

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_;
  bool enabled_;
  bool forced_;
  Clock::time_point started_;
  Clock::time_point lastDrawn_;
  bool shown_ = false;
};

int runPack(int argc, char** argv) {
  auto started = std::chrono::steady_clock::now();
  CommandLine line = parseArguments(
      argc, argv, {"--program", "-o", "--spec", "--level", "--window-log", "--runtime"},
      {"--no-strip", "--quiet", "--progress"}, PACK.usage);
  requireOperands(line, {"DIR"}, PACK.usage);
  std::string program = requiredOption(line, "--program", PACK.usage);
  std::string output = requiredOption(line, "-o", PACK.usage);
  std::string spec = optionValue(line, "--spec", DEFAULT_PATH_SPEC);
  bool quiet = line.flags.count("--quiet") != 0;
  CompressionSettings settings;
  settings.level = parseInteger("--level", optionValue(line, "--level", "19"));
  settings.windowLog = parseInteger("--window-log", optionValue(line, "--window-log", "23"));
  LinkOptions linkOptions;
  linkOptions.strip = line.flags.count("--no-strip") == 0;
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
  StreamTotals totals;
  uint64_t blobLength = 0;
  {
    PayloadWriter writer(blobPath, settings);
    bool forced = line.flags.count("--progress") != 0;
    ProgressLine progress(plannedStreamBytes(plan), !quiet && (forced || isatty(STDERR_FILENO)),
                          forced);
    writer.onProgress([&progress](uint64_t done) { progress.update(done); });
    totals = writeEntryStream(plan, writer);
    blobLength = writer.finish();
  }
  linkLauncher(runtime, blobPath, blobLength, spec, work, pending.temporaryPath(), linkOptions);
  pending.commit();
  if (quiet) return 0;

  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double percent = totals.contentBytes == 0 ? 0.0
                                            : 100.0 * static_cast<double>(blobLength) /
                                                  static_cast<double>(totals.contentBytes);
  printf("packed %llu entries, %llu bytes into %llu bytes (%.1f%%) in %.1f s -> %s\n",
         static_cast<unsigned long long>(totals.entries),
         static_cast<unsigned long long>(totals.contentBytes),
         static_cast<unsigned long long>(blobLength), percent, seconds, output.c_str());
  flushStandardOutput();
  return 0;
}

int runLink(int argc, char** argv) {
  CommandLine line =
      parseArguments(argc, argv, {"-o", "--spec", "--runtime"}, {"--no-strip"}, LINK.usage);
  requireOperands(line, {"BLOB"}, LINK.usage);
  std::string output = requiredOption(line, "-o", LINK.usage);
  std::string spec = optionValue(line, "--spec", DEFAULT_PATH_SPEC);
  LinkOptions linkOptions;
  linkOptions.strip = line.flags.count("--no-strip") == 0;
  const std::string& blob = line.operands[0];

  RuntimeFiles runtime = findRuntime(optionValue(line, "--runtime", ""));
  UniqueFd blobFd(open(blob.c_str(), O_RDONLY | O_CLOEXEC));
  if (blobFd.get() < 0) throw osError(blob, errno);
  uint64_t blobLength = fileSize(blobFd.get(), blob);
  PendingOutput pending(output);
  PrivateTempDir work;
  linkLauncher(runtime, blob, blobLength, spec, work, pending.temporaryPath(), linkOptions);
  pending.commit();
  return 0;
}

int runList(int argc, char** argv) {
  CommandLine line = parseArguments(argc, argv, {}, {}, LIST.usage);
  requireOperands(line, {"FILE"}, LIST.usage);
  listPayload(line.operands[0], stdout);
  flushStandardOutput();
  return 0;
}

int runExtract(int argc, char** argv) {
  CommandLine line = parseArguments(argc, argv, {}, {}, EXTRACT.usage);
  requireOperands(line, {"FILE", "DIR"}, EXTRACT.usage);
  extractPayload(line.operands[0], line.operands[1]);
  return 0;
}

int runVerify(int argc, char** argv) {
  CommandLine line = parseArguments(argc, argv, {}, {}, VERIFY.usage);
  requireOperands(line, {"FILE"}, VERIFY.usage);
  const std::string& file = line.operands[0];
  PayloadTotals totals = verifyPayload(file);
  printf("%s: ok, %llu entries, %llu bytes in stream, %llu bytes compressed\n", file.c_str(),
         static_cast<unsigned long long>(totals.entries),
         static_cast<unsigned long long>(totals.streamBytes),
         static_cast<unsigned long long>(totals.frameBytes));
  flushStandardOutput();
  return 0;
}

int runCommand(const std::string& name, int argc, char** argv) {
  if (name == "pack") return runPack(argc, argv);
  if (name == "link") return runLink(argc, argv);
  if (name == "list") return runList(argc, argv);
  if (name == "extract") return runExtract(argc, argv);
  return runVerify(argc, argv);
}

const Command* findCommand(const std::string& name) {
  for (const Command* command : COMMANDS) {
    if (name == command->name) return command;
  }
  return nullptr;
}

bool asksForHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") return false;
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

int printHelp(const Command& command) {
  printf("%s\n\n%s", command.usage, command.help);
  flushStandardOutput();
  return 0;
}

int mainOrThrow(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "";
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2) {
      const Command* command = findCommand(argv[2]);
      if (command == nullptr)
        throw UsageError{std::string("unknown command ") + argv[2], MAIN_HELP};
      return printHelp(*command);
    }
    fputs(MAIN_HELP, stdout);
    flushStandardOutput();
    return 0;
  }
  if (name == "--version") {
    printf("zolvar %s\n", ZOLVAR_VERSION);
    flushStandardOutput();
    return 0;
  }
  const Command* command = findCommand(name);
  if (command == nullptr) {
    throw UsageError{name.empty() ? "missing command" : "unknown command " + name, MAIN_HELP};
  }
  if (asksForHelp(argc, argv)) return printHelp(*command);
  return runCommand(name, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return mainOrThrow(argc, argv);
  } catch (const UsageError& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n%s", error.reason.c_str(), error.usage);
    if (error.usage[strlen(error.usage) - 1] != '\n') fputc('\n', stderr);
    return EXIT_USAGE;
  } catch (const std::exception& error) {
    fflush(stdout);
    fprintf(stderr, "zolvar: %s\n", error.what());
    return EXIT_FAILED;
  }
}

/*
 * Turns the arguments after the program's name into an Invocation, and holds the command rows and
 * help texts that this rests on. parseInvocation settles the global help and version requests
 * first, then looks up the first word with findCommand, lets a help request among the remaining
 * words win, and only then parses those words against the row's accepts. It runs no command: the
 * result points at the row, whose run member is there for the caller to invoke. mainHelp walks the
 * same table, so a new row reaches the lookup and the overview together.
 */
#include "tool/commands.h"

#include <stdio.h>

#include "naming/cache_layout.h"
#include "naming/default_path_spec.h"
#include "tool/cache_command.h"
#include "tool/file_util.h"
#include "tool/pack_command.h"
#include "tool/payload_extract.h"
#include "tool/payload_listing.h"
#include "tool/payload_verify.h"
#include "tool/progress_line.h"

namespace {

// Reads operands[0] without a check because the list row of the table names FILE as an operand; a
// CommandLine built any other way must hold one too. The only status returned is 0, so a failure
// has to leave as an exception, as Command::run lays down.
int runList(const CommandLine& line) {
  listPayload(line.operands[0], stdout,
              line.has("--json") ? ListingStyle::Json : ListingStyle::Text);
  // stdio may still hold part of the listing in its buffer, above all when stdout is a file or a
  // pipe, so the text is pushed out before success is returned.
  flushStandardOutput();
  return 0;
}

// The indexes follow the order of the operands in the extract row, FILE and then DIR; swapping
// them in the table without changing them here would swap source and destination. Nothing is
// printed here, so there is no flush as in list and verify.
int runExtract(const CommandLine& line) {
  extractPayload(line.operands[0], line.operands[1]);
  return 0;
}

// The "ok" line is reached only when verifyPayload returns, so an exception from it leaves
// standard output without a summary. The status 1 that VERIFY_HELP mentions is not produced here
// but by whoever catches that exception.
int runVerify(const CommandLine& line) {
  const std::string& file = line.operands[0];
  PayloadTotals totals = verifyPayload(file);
  // The casts make the totals match %llu whatever integer type they have. formatEntryCount's
  // result is a temporary string that lives until the whole printf call is done, so its c_str()
  // stays valid while it is printed.
  printf("%s: ok, %s, %llu bytes in stream, %llu bytes compressed\n", file.c_str(),
         formatEntryCount(totals.entries).c_str(),
         static_cast<unsigned long long>(totals.streamBytes),
         static_cast<unsigned long long>(totals.frameBytes));
  flushStandardOutput();
  return 0;
}

// pack and link choose the launcher's target and runtime alike.
#define TARGET_AND_RUNTIME_HELP                                                     \
  "  --target T       what the launcher runs on: x86_64-linux-musl (the default:\n" \
  "                   static, for any x86-64 Linux), x86_64-linux-gnu (linked to\n" \
  "                   the system's glibc), aarch64-linux-musl, aarch64-linux-gnu\n" \
  "  --runtime DIR    the launcher runtimes, one directory per target (default\n"   \
  "                   ../lib/zolvar beside zolvar)\n"

// DEFAULT_PATH_SPEC, DEFAULT_CACHE_BASE and TARGET_AND_RUNTIME_HELP are joined in by the
// concatenation of adjacent literals, so they must stay macros for string literals; a constant
// variable would not compile here. An option is described three times, here, in the pack row's
// usage and in its accepts, and nothing ties these together: a change to one needs the others. For
// --window-log the stated 2^N means 1 KiB at 10, 8 MiB at the default 23 and 128 MiB at 27.
const char* const PACK_HELP =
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
    "                   about 2^N bytes of memory to unpack (at most 4 MiB a thread)\n"
    "  --frame-size N   bytes of entry stream in each independently compressed\n"
    "                   frame, 4096 to 1073741824 (default: a sixteenth of the\n"
    "                   stream, 8 to 16 MiB): the frames of a payload are\n"
    "                   unpacked on several threads\n" TARGET_AND_RUNTIME_HELP
    "  --no-strip       keep the launcher's symbol table\n"
    "  --argv0 WHAT     the program's argument zero: launcher (the launcher's\n"
    "                   path, the default) or program (the unpacked program's\n"
    "                   own path, for an interpreter that finds its library\n"
    "                   beside itself)\n"
    "  --quiet          print nothing but errors (no warnings, no summary)\n"
    "  --progress       show progress even when standard error is no terminal\n"
    "  --blob-only      write only the payload blob to OUT, for zolvar link\n"
    "                   (no runtime, no compiler, no launcher options)\n"
    "  --cache          unpack once into TEMPLATE-KEY (KEY: the payload's content\n"
    "                   key) and reuse it at later starts; default template\n"
    "                   " DEFAULT_CACHE_BASE
    "/NAME; no {PID}, {TIME},\n"
    "                   {TIME_US} or {RANDOM}\n"
    "  --cache-name NAME\n"
    "                   the application's name in that default template (default:\n"
    "                   the file name of OUT): cache prune tells the versions of\n"
    "                   one application from other applications' by it\n"
    "  --bundle-libraries\n"
    "                   carry what the tree's ELF objects need, the C library and\n"
    "                   its loader included, in .zolvar-libs/, so that it runs on\n"
    "                   any Linux of its machine: each object gets a run path to\n"
    "                   them and each program the unpacked loader (needs patchelf);\n"
    "                   the libraries are --target's, also with --blob-only\n"
    "  --no-code-filter store machine code as it is (by default the calls in\n"
    "                   x86-64 and AArch64 ELF code are stored in a form that\n"
    "                   compresses better, and unpacked as they were)\n"
    "  --keep-times     store each file's modification time and restore it\n"
    "  --mtime SECONDS  with --keep-times: no time later than SECONDS (default:\n"
    "                   $SOURCE_DATE_EPOCH when set)\n"
    "\n"
    "Empty directories are not stored; one warning says how many there were.\n"
    "A tree from zolvar extract packs again, with or without --bundle-libraries.\n"
    "A C compiler ($CC, else cc, gcc or clang; aarch64-linux-gnu-gcc for aarch64)\n"
    "links the launcher. The same DIR and options give the same bytes, whatever\n"
    "the order of files on disk, and without --keep-times whatever the file times.\n"
    "\n"
    "example:\n"
    "  zolvar pack build/stage --program bin/myapp -o myapp \\\n"
    "      --spec '{CACHE_DIR}/myapp-{PID}-{RANDOM}'\n";

// The shared target and runtime text consists of whole lines ending in a newline, so it can only
// be inserted where the preceding literal has ended its line too, as it does here and in
// PACK_HELP.
const char* const LINK_HELP =
    "Links a payload blob, as zolvar pack DIR --program REL --blob-only -o BLOB\n"
    "writes it, into the launcher OUT; one blob can become several launchers,\n"
    "with other templates.\n"
    "\n"
    "  -o OUT           the launcher to write\n"
    "  --spec TEMPLATE  where the launcher unpacks (as for pack)\n" TARGET_AND_RUNTIME_HELP
    "  --no-strip       keep the launcher's symbol table\n"
    "  --argv0 WHAT     the program's argument zero (as for pack)\n"
    "\n"
    "example:\n"
    "  zolvar link myapp.blob -o myapp --spec '{CACHE_DIR}/myapp-{PID}'\n";

// Backslashes are escaped once more for C++: the four in the source print as two, which is the
// form the user sees for one backslash in a name, and the source's double backslash before n
// prints as \n rather than breaking the line.
const char* const LIST_HELP =
    "Prints the entries of a launcher or a blob in the order they unpack, one a\n"
    "line: 'x' (executable), '-' (file) or 'l' (link), a tab, the size (of a\n"
    "link: its target's length), a tab, the name, and for a link \" -> target\".\n"
    "Backslashes and control characters in names and targets are escaped (\\\\,\n"
    "\\n, \\t, \\ooo), as is every byte that is not well-formed UTF-8.\n"
    "\n"
    "  --json   one JSON object a line instead: kind (\"executable\", \"file\" or\n"
    "           \"link\"), size, name and target (null for a file); a name or\n"
    "           target that is not well-formed UTF-8 is null, and name_hex or\n"
    "           target_hex holds its bytes in hexadecimal\n"
    "\n"
    "example:\n"
    "  zolvar list myapp\n"
    "  zolvar list --json myapp\n";

// The 0644 of the example is 0666 less a umask of 022. With a umask of 077 the file would start as
// 0600, which the group may not read, so by the same rule only the owner's execute bit is added
// and it becomes 0700.
const char* const EXTRACT_HELP =
    "Writes the payload of a launcher or a blob into DIR as the launcher would,\n"
    "without running anything: directories with mode 0700, files with 0666 less\n"
    "the umask, links as links. An executable then gets the owner's execute bit,\n"
    "and the others' when the group may read it (0644 becomes 0745). Names that\n"
    "would leave DIR (absolute, with a .. component, or through a symbolic\n"
    "link) are refused. DIR, and every directory in it that is there already,\n"
    "must be the user's or root's and writable by no one else unless sticky.\n"
    "A tree packed with --bundle-libraries gets the carried loader's path below\n"
    "DIR in its programs, so that it runs there as under the launcher.\n"
    "\n"
    "example:\n"
    "  zolvar extract myapp /tmp/myapp-files\n";

// Two kinds of offset are named because a problem can lie in the compressed bytes or in the
// entries decoded from them; the same number means different places in the two.
const char* const VERIFY_HELP =
    "Decodes the whole payload of a launcher or a blob and checks every record,\n"
    "the checksum and the trailer. Prints a one-line summary, or the first\n"
    "problem with its offset and exits with status 1; compressed offsets count\n"
    "bytes of FILE, stream offsets bytes of the decompressed entry stream.\n"
    "\n"
    "example:\n"
    "  zolvar verify myapp\n";

// Uses the same DEFAULT_CACHE_BASE literal as the --cache paragraph of PACK_HELP, so the two texts
// cannot name different directories.
const char* const CACHE_HELP =
    "Lists or removes the directories that launchers packed with --cache made\n"
    "below " DEFAULT_CACHE_BASE
    " for this user. Only directories that prove to\n"
    "be such (named <app>-<key>, private to the user, holding the marker of\n"
    "that key, or half-made siblings <app>-<key>.<token>) are considered.\n"
    "\n"
    "  list               one line each: state (published, in use or\n"
    "                     unfinished), last use (UTC), bytes, path\n"
    "  prune              removes half-made ones, and for each application\n"
    "                     every published one but the most recently used\n"
    "                     (those of earlier versions, named after the\n"
    "                     program, only by age)\n"
    "  --older-than DAYS  prune instead every one not used for DAYS days\n"
    "\n"
    "A directory that a running launcher holds is kept.\n"
    "\n"
    "example:\n"
    "  zolvar cache prune --older-than 30\n";

// The template is optional for this command, which is why its row puts TEMPLATE in the fifth list
// of accepts and leaves the operand list empty.
const char* const CHECK_SPEC_HELP =
    "Checks a directory template, and the compression settings given, as pack\n"
    "checks them, without packing anything: no output and status 0 when they\n"
    "are right, else the first problem in one line and status 1. A build system\n"
    "calls it to report a bad setting when it is configured.\n"
    "\n"
    "  --level N        as for pack\n"
    "  --window-log N   as for pack\n"
    "\n"
    "example:\n"
    "  zolvar check-spec '{CACHE_DIR}/myapp-{PID}' --level 19\n";

// Has to end with the "commands:" line, since mainHelp appends the table's rows directly after it.
const char* const MAIN_USAGE =
    "usage: zolvar COMMAND [ARGUMENTS]\n"
    "       zolvar COMMAND --help | zolvar --help | zolvar --version\n"
    "\n"
    "Turns an application directory into one self-extracting Linux executable.\n"
    "-h is --help, -V is --version; -- ends the options, what follows are operands.\n"
    "\n"
    "commands:\n";

// Begins with an empty line to set the example apart from the last command row that mainHelp puts
// before it.
const char* const MAIN_EXAMPLE =
    "\n"
    "example:\n"
    "  zolvar pack build/stage --program bin/myapp -o myapp && ./myapp --help\n";

}  // namespace

// Rows appear in the overview in the order given here. The initializers are positional: name,
// synopsis, summary, usage, help, accepts, run. Within accepts the lists are, in order, options
// that take a value, plain flags, operands, options that must be given, and optional operands,
// with one more list after them. An entry in the wrong list still compiles, as they are filled
// with the same kind of strings.
const std::vector<Command>& commands() {
  // Built once, on the first call, and const from then on, so pointers to its rows stay good until
  // the program's static objects are destroyed. findCommand and Invocation::command depend on
  // that.
  static const std::vector<Command> table = {
      {"pack",
       "pack DIR --program REL -o OUT",
       "pack a directory into a launcher",
       "usage: zolvar pack DIR --program REL -o OUT [--spec TEMPLATE] [--level N] "
       "[--window-log N] [--frame-size N] [--target T] [--runtime DIR] [--no-strip] [--quiet] "
       "[--progress] [--cache [--cache-name NAME]] [--keep-times [--mtime SECONDS]] "
       "[--blob-only] [--bundle-libraries] [--no-code-filter] "
       "[--argv0 launcher|program]",
       PACK_HELP,
       {{"--program", "-o", "--spec", "--level", "--window-log", "--frame-size", "--target",
         "--runtime", "--mtime", "--argv0", "--cache-name"},
        {"--no-strip", "--quiet", "--progress", "--cache", "--keep-times", "--blob-only",
         "--bundle-libraries", "--no-code-filter"},
        {"DIR"},
        {"--program", "-o"},
        {},
        {"-o"}},
       runPack},
      {"link",
       "link BLOB -o OUT",
       "link a payload blob into a launcher",
       "usage: zolvar link BLOB -o OUT [--spec TEMPLATE] [--target T] [--runtime DIR] "
       "[--no-strip] [--argv0 launcher|program]",
       LINK_HELP,
       {{"-o", "--spec", "--target", "--runtime", "--argv0"},
        {"--no-strip"},
        {"BLOB"},
        {"-o"},
        {},
        {"-o"}},
       runLink},
      {"list",
       "list FILE",
       "print the entries of a launcher or blob",
       "usage: zolvar list [--json] FILE",
       LIST_HELP,
       {{}, {"--json"}, {"FILE"}, {}, {}, {}},
       runList},
      {"extract",
       "extract FILE DIR",
       "write the payload into DIR, running nothing",
       "usage: zolvar extract FILE DIR",
       EXTRACT_HELP,
       {{}, {}, {"FILE", "DIR"}, {}, {}, {}},
       runExtract},
      {"verify",
       "verify FILE",
       "decode and check the whole payload",
       "usage: zolvar verify FILE",
       VERIFY_HELP,
       {{}, {}, {"FILE"}, {}, {}, {}},
       runVerify},
      {"check-spec",
       "check-spec [TEMPLATE]",
       "check a template and settings without packing",
       "usage: zolvar check-spec [TEMPLATE] [--level N] [--window-log N]",
       CHECK_SPEC_HELP,
       {{"--level", "--window-log"}, {}, {}, {}, {"TEMPLATE"}, {}},
       runCheckSpec},
      {"cache",
       "cache list|prune",
       "list or remove cached launchers' directories",
       CACHE_USAGE,
       CACHE_HELP,
       {{"--older-than"}, {}, {"list or prune"}, {}, {}, {}},
       runCache},
  };
  return table;
}

// Returns a pointer into the static table, which the caller must not free, or null when no row
// matches; parseInvocation tests for null before using it.
const Command* findCommand(const std::string& name) {
  for (const Command& command : commands()) {
    // A std::string on the left makes this a comparison of the text, not of pointers. It is exact:
    // "pac" or "Pack" does not find pack.
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string mainHelp() {
  std::string help = MAIN_USAGE;
  for (const Command& command : commands()) {
    // Holds 127 characters and the terminator. Two spaces, the 32-column synopsis and the newline
    // take 35, which leaves 92 for a summary; snprintf would cut a longer row and lose its
    // newline. The longest synopsis, pack's, has 29 characters, so three spaces follow it; one of
    // 32 or more would run into its summary.
    char line[128];
    snprintf(line, sizeof line, "  %-32s%s\n", command.synopsis, command.summary);
    help += line;
  }
  return help + MAIN_EXAMPLE;
}

// The order of the tests matters: global requests come before the table lookup, since their words
// are not commands, and the help test comes before the parsing.
Invocation parseInvocation(const std::vector<std::string>& arguments) {
  // Starts out as MainHelp with no command, so a path that returns it untouched, such as a lone
  // "help", asks for the overview.
  Invocation invocation;
  std::string name = arguments.empty() ? "" : arguments[0];
  if (name == "--help" || name == "-h" || name == "help") {
    // Only the word "help" takes a command: "help pack" gives pack's help, while "--help pack"
    // gives the overview and ignores the second word. Words after the command's name are ignored
    // as well.
    if (name == "help" && arguments.size() > 1) {
      invocation.command = findCommand(arguments[1]);
      if (invocation.command == nullptr) {
        throw UsageError{"unknown command " + arguments[1], mainHelp()};
      }
      invocation.action = Invocation::Action::CommandHelp;
    }
    return invocation;
  }
  if (name == "--version" || name == "-V") {
    invocation.action = Invocation::Action::Version;
    return invocation;
  }
  invocation.command = findCommand(name);
  if (invocation.command == nullptr) {
    // No arguments at all and an explicit empty first argument both arrive here with an empty
    // name, and both are reported as a missing command. The error carries the whole overview, as
    // there is no command whose usage could be shown.
    throw UsageError{name.empty() ? "missing command" : "unknown command " + name, mainHelp()};
  }
  // Skipping the first element is valid because an empty argument list has already thrown: it
  // gives the name "", which no row has.
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  // Must precede parseArguments: "pack --help" lacks DIR, --program and -o, and would otherwise
  // end in a usage error instead of the help.
  if (asksForHelp(rest)) {
    invocation.action = Invocation::Action::CommandHelp;
    return invocation;
  }
  invocation.action = Invocation::Action::Run;
  // accepts and usage come from the same row, so a rejected line is reported with the usage of the
  // command it was meant for.
  invocation.line = parseArguments(rest, invocation.command->accepts, invocation.command->usage);
  return invocation;
}

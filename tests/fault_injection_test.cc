// Failing library calls inside a real launcher, one table: what each fault
// makes the run print, its exit status, and whether the unpacked tree stays.
// The faults act only in the launcher (FAULT_ONLY_EXE), never in the program
// it starts; FAULT_VERBOSE makes each one say on standard error that it fired,
// so a row cannot pass because its fault was never reached. The shim is
// preloaded, so these launchers are the dynamically linked glibc ones.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// The text as a regular expression that matches only itself.
std::string lit(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string fired(const std::string& call, const std::string& error) {
  return lit("fault_shim: " + call + " -> " + error + "\n");
}

std::string osError(const std::string& label, int errorNumber) {
  return lit(label + ": " + strerror(errorNumber) + "\n");
}

const std::string ALLOCATION_FAILED = lit("Error, couldn't allocate memory.\n");
const std::string UNPACK_FAILED = "Error, couldn't unpack file to target path.";

enum class Shape {
  // "run", a shell script, then data/a (200000 bytes).
  Script,
  // "run" is a link to a script outside the tree, followed by an executable
  // file "tool" and data/a: execute bits that cannot be set do not stop the
  // program then.
  LinkedProgram,
};

struct FaultRow {
  const char* name;
  std::map<std::string, std::string> faults;
  Shape shape;
  // The program's shell commands.
  std::string program;
  int status;
  // Regular expressions for the whole of each stream.
  std::string out;
  std::string err;
  // A path below the run's tree that must still be there; none: no tree
  // may be left at all.
  std::optional<std::string> left;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

const std::string DATA = std::string(200000, 'd');

// The rows' programs.
const char* const EXIT_3 = "echo ran\nexit 3\n";
const char* const SLOW_EXIT = "echo started\nsleep 1\necho finished\nexit 3\n";
const char* const PRINT_TOKEN = "echo \"$ZOLVAR_ONEFILE_RANDOM\"\nexit 3\n";

const std::vector<FaultRow> FAULT_ROWS = {
    {"ForkFails",
     {{"FAULT_FORK", "EAGAIN"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     fired("fork", "EAGAIN") + osError("Error, couldn't launch child (fork)", EAGAIN),
     std::nullopt},
    {"ProgramBusyThreeTimesStartsAtTheFourth",
     {{"FAULT_EXECV_ETXTBSY", "3"}},
     Shape::Script,
     EXIT_3,
     3,
     "ran\n",
     "(" + fired("execv", "ETXTBSY") + "){3}",
     std::nullopt},
    {"ProgramBusyTenTimes",
     {{"FAULT_EXECV_ETXTBSY", "10"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     "(" + fired("execv", "ETXTBSY") + "){10}" +
         osError("Error, couldn't launch child (exec)", ETXTBSY),
     std::nullopt},
    // One report per executable file; the run goes on.
    {"FchmodFailsOnAnExecutableFile",
     {{"FAULT_FCHMOD", "EPERM"}},
     Shape::LinkedProgram,
     EXIT_3,
     3,
     "ran\n",
     fired("fchmod", "EPERM") + osError("fchmod", EPERM),
     std::nullopt},
    {"FchmodFailsOnTheProgram",
     {{"FAULT_FCHMOD", "EPERM"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     fired("fchmod", "EPERM") + osError("fchmod", EPERM) +
         osError("Error, couldn't launch child (exec)", EACCES),
     std::nullopt},
    {"FstatFailsOnAnExecutableFile",
     {{"FAULT_FSTAT", "EIO"}},
     Shape::LinkedProgram,
     EXIT_3,
     3,
     "ran\n",
     fired("fstat", "EIO") + osError("fstat", EIO),
     std::nullopt},
    // Without the mode the bits are not touched at all.
    {"FstatFailsOnTheProgram",
     {{"FAULT_FSTAT", "EIO"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     fired("fstat", "EIO") + osError("fstat", EIO) +
         osError("Error, couldn't launch child (exec)", EACCES),
     std::nullopt},
    // The wait for the child fails: its report, then SIGKILL, since the
    // child's end cannot be seen; "finished" never comes.
    {"WaitFails",
     {{"FAULT_WAITPID_NOHANG", "EINVAL"}},
     Shape::Script,
     SLOW_EXIT,
     2,
     "(started\n)?",
     fired("waitpid", "EINVAL") + osError("waitpid", EINVAL),
     std::nullopt},
    {"NoRandomDevice",
     {{"FAULT_URANDOM", "1"}},
     Shape::Script,
     PRINT_TOKEN,
     3,
     "[A-Za-z0-9_-]{11}\n",
     fired("open", "ENOENT"),
     std::nullopt},
    // The walk to the target opens every directory on the way first.
    {"DirectoriesCannotBeOpened",
     {{"FAULT_OPENDIR", "EACCES"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     fired("open", "EACCES") + lit("Error, couldn't trust '/': ") + lit(strerror(EACCES)) + "\\.\n",
     std::nullopt},
    // 17 bytes of the program, then data/a is cut short.
    {"ShortWrite",
     {{"FAULT_SHORT_WRITE_AFTER", "100000"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     fired("write", "ENOSPC") + osError(UNPACK_FAILED, ENOSPC),
     std::nullopt},
    {"CloseFails",
     {{"FAULT_CLOSE", "EIO"}},
     Shape::Script,
     EXIT_3,
     2,
     "",
     fired("close", "EIO") + osError(UNPACK_FAILED, EIO),
     std::nullopt},
    // The decoder's context (about 94 KiB) is the first allocation of 64 KiB
    // or more; the window where code is turned back (512 KiB) the first
    // mapping of 512 KiB or more, the ring that the frames are decoded into
    // (1 MiB and a block) the first of 1 MiB or more. Nothing exists on disk.
    {"DecoderAllocationFails",
     {{"FAULT_MALLOC_AT", "1"}, {"FAULT_MALLOC_MIN_SIZE", "65536"}},
     Shape::Script,
     EXIT_3,
     2,
     ALLOCATION_FAILED,
     fired("malloc", "ENOMEM"),
     std::nullopt},
    {"ConversionWindowMappingFails",
     {{"FAULT_MMAP_AT", "1"}, {"FAULT_MMAP_MIN_SIZE", "524288"}},
     Shape::Script,
     EXIT_3,
     2,
     ALLOCATION_FAILED,
     fired("mmap", "ENOMEM"),
     std::nullopt},
    {"RingMappingFails",
     {{"FAULT_MMAP_AT", "1"}, {"FAULT_MMAP_MIN_SIZE", "1048576"}},
     Shape::Script,
     EXIT_3,
     2,
     ALLOCATION_FAILED,
     fired("mmap", "ENOMEM"),
     std::nullopt},
};

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, OutcomeOfTheFault) {
  const FaultRow& row = GetParam();
  if (row.faults.count("FAULT_MALLOC_AT") != 0 && sanitizerBuild()) {
    GTEST_SKIP() << "the sanitizer's allocator does not go through the shim's malloc";
  }
  ScratchDir scratch;
  const std::string trees = scratch / "trees";
  ASSERT_EQ(mkdir(trees.c_str(), 0755), 0);
  const std::string script = "#!/bin/sh\n" + row.program;

  EntryStreamBuilder stream;
  if (row.shape == Shape::LinkedProgram) {
    writeFile(scratch / "outside-run", script, 0755);
    stream.addLink("run", scratch / "outside-run").addFile("tool", "t", ENTRY_FLAG_EXECUTABLE);
  } else {
    stream.addFile("run", script, ENTRY_FLAG_EXECUTABLE);
  }
  stream.addFile("data/a", DATA).end();

  std::map<std::string, std::string> faults = row.faults;
  faults["FAULT_VERBOSE"] = "1";
  // The run's tree is the only thing below `trees` whose name starts "t-".
  const std::string spec = trees + "/t-{PID}-{RANDOM}";
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(makeBlob(stream.bytes()), launcher, spec, glibcTarget()));

  ProcessOptions options{.argv = {launcher},
                         .timeout = std::chrono::seconds(30),
                         .drainAfterExit = std::chrono::seconds(3)};
  options.setEnvironment = faultEnvironment(faults, launcher);
  ProcessResult r = runProcess(options);

  EXPECT_TRUE(r.exitedWith(row.status)) << r.describe();
  EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << r.describe();
  EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err))) << r.describe();

  std::vector<std::string> runTree;
  for (const std::string& path : listTree(trees)) {
    const size_t at = path.find("t-");
    if (at != std::string::npos) runTree.push_back(path.substr(at));
  }
  if (row.left) {
    const std::string suffix = "/" + *row.left;
    EXPECT_TRUE(std::any_of(runTree.begin(), runTree.end(),
                            [&](const std::string& path) { return path.ends_with(suffix); }))
        << "the tree should still hold " << *row.left;
  } else {
    EXPECT_EQ(runTree, std::vector<std::string>{}) << "the run left its tree";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(FAULT_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolvar::test

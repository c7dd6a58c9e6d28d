// Starting the unpacked program and turning its end into the launcher's exit
// status, seen from outside: real launchers, real children.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "format/payload_format.h"
#include "tests/supervision_support.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

// Runs real launchers as child processes and compares their exit status, output and leftover tree
// entries with what each case expects. The program inside is a shell script, a hand-built entry
// stream or a copy of this test binary. Such a copy finds SUPERVISION_PROBE_OUT set while its
// globals are initialised, writes down what it was given and exits before any test could start.
// ProbeLauncher packs that copy, sets the variables and parses the files afterwards, so a run must
// have ended before its report is read. Failures of exec, wait and fork are provoked through
// environment variables from faultEnvironment.
extern char** environ;

namespace {

// When a launcher starts a copy of this test program, the copy only reports
// what it was given (argument vector, environment, signal state, its own
// path) into SUPERVISION_PROBE_OUT and ends with SUPERVISION_PROBE_EXIT.
void copyProcFile(const char* from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  // Copies until end of file and does not ask for a size first, because files under /proc report a
  // size of 0.
  out << in.rdbuf();
}

// A global whose initialiser does the work, so it runs before main. In an ordinary test run the
// variable is unset and this is just false; in a copy started by a launcher the lambda does not
// return.
const bool probeMode = [] {
  const char* out = getenv("SUPERVISION_PROBE_OUT");
  if (out == nullptr) return false;
  const std::string dir = out;
  copyProcFile("/proc/self/cmdline", dir + "/cmdline");
  copyProcFile("/proc/self/environ", dir + "/environ");
  copyProcFile("/proc/self/status", dir + "/status");
  char exe[4096] = {};
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no terminating NUL, so the returned length decides; a failure (-1) writes an
  // empty file. The temporary stream is closed at the end of this statement, which puts the text
  // in the file before _exit.
  std::ofstream(dir + "/exe") << std::string(exe, length > 0 ? static_cast<size_t>(length) : 0);
  const char* code = getenv("SUPERVISION_PROBE_EXIT");
  // _exit skips destructors and stream flushing. That loses nothing here, since each report file
  // was closed when its stream went out of scope.
  _exit(code != nullptr ? atoi(code) : 0);
}();

}  // namespace

namespace zolvar::test {
namespace {

// Treats NUL as a terminator, not a separator: "a\0\0b\0" gives "a", "" and "b", with no extra
// empty part at the end. Empty arguments therefore survive, and empty input gives no parts.
std::vector<std::string> splitAtNul(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    // A last part without its NUL is still kept.
    if (end == std::string::npos) end = bytes.size();
    parts.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The kernel's masks hold signal n in bit n-1: SIGTERM (15) is 0x4000. Signal 34 lands in bit 33,
// so the shift must be done in 64 bits. Valid for 1 to 64; 0 would be a negative shift.
uint64_t signalBit(int signo) {
  return uint64_t{1} << (signo - 1);
}

// What the probe saw in the program's place.
struct ProbeReport {
  std::vector<std::string> argv;
  // If a name occurs twice in the environment, the later entry wins.
  std::map<std::string, std::string> environment;
  std::string status;
  std::string exe;

  // Keeps "not set" (nullopt) apart from "set to an empty value", so a test can also require that
  // a variable is gone.
  std::optional<std::string> variable(const std::string& name) const {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  }

  // Reads a hexadecimal mask from the saved status text. For "SigBlk:\t0000000000004000" the part
  // after the colon goes to stoull, which skips the tab and gives 0x4000.
  uint64_t statusMask(const std::string& field) const {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      if (line.rfind(field + ":", 0) == 0)
        return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    // 0 is also a legitimate mask, so a missing field has to fail the test here and not just
    // return 0.
    ADD_FAILURE() << "no " << field << " in the probe's status";
    return 0;
  }
};

// A launcher whose program is the probe, and a directory for its reports.
class ProbeLauncher {
 public:
  // Packs the bytes of the running test binary itself. If packing fails, path() stays empty, which
  // is why the tests check it before they start anything.
  explicit ProbeLauncher(const ScratchDir& scratch,
                         const std::vector<std::string>& packOptions = {})
      : scratch_(scratch) {
    launcher_ =
        buildLauncher(scratch, {"probe", readFile("/proc/self/exe"), 0755}, {}, packOptions);
    // An ofstream does not create directories, so the probe could not leave its files without this
    // one.
    mkdir(reportDir().c_str(), 0755);
  }

  const std::string& path() const {
    return launcher_;
  }
  std::string reportDir() const {
    return scratch_ / "report";
  }

  // The two variables go into the launcher's environment and have to reach the program from there.
  // A nonzero exitCode also proves that the probe really ran and that its status came back.
  ProcessOptions options(std::vector<std::string> argv, int exitCode = 0) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.setEnvironment["SUPERVISION_PROBE_OUT"] = reportDir();
    options.setEnvironment["SUPERVISION_PROBE_EXIT"] = std::to_string(exitCode);
    return options;
  }

  // The file names are the same for each run, so a report must be fetched after its own run has
  // ended and before the next one overwrites it.
  ProbeReport report() const {
    ProbeReport report;
    report.argv = splitAtNul(readFile(reportDir() + "/cmdline"));
    for (const std::string& entry : splitAtNul(readFile(reportDir() + "/environ"))) {
      // Splits at the first '=', so a value may contain more of them; an entry without any is
      // dropped.
      size_t equals = entry.find('=');
      if (equals != std::string::npos)
        report.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    report.status = readFile(reportDir() + "/status");
    report.exe = readFile(reportDir() + "/exe");
    return report;
  }

 private:
  // Held by reference: the ScratchDir must outlive this object, so declare it first.
  const ScratchDir& scratch_;
  std::string launcher_;
};

TEST(ExitStatus, ChildEndBecomesTheLauncherStatus) {
  ScratchDir scratch;
  // The core limit of 0 keeps the SEGV case from leaving a core file. Status 99 appears only when
  // no branch ended the script, so it cannot be mistaken for an expected result.
  const std::string launcher = buildScriptLauncher(scratch,
                                                   "ulimit -c 0\n"
                                                   "case \"$1\" in\n"
                                                   "  exit) exit \"$2\" ;;\n"
                                                   "  signal) kill -\"$2\" $$ ;;\n"
                                                   "esac\n"
                                                   "exit 99\n");
  ASSERT_FALSE(launcher.empty());
  struct Case {
    std::string how;
    std::string what;
    int expected;
  };
  // Exit codes pass through unchanged up to 255, the largest that fits. A death by signal n
  // becomes 128 + n: SEGV is 11, hence 139, and KILL is 9, hence 137.
  const std::vector<Case> cases = {
      {"exit", "0", 0},        {"exit", "3", 3},        {"exit", "255", 255},
      {"signal", "SEGV", 139}, {"signal", "KILL", 137}, {"signal", "INT", 130},
      {"signal", "TERM", 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + " " + c.what);
    ProcessResult r = runProcess({.argv = {launcher, c.how, c.what}});
    EXPECT_TRUE(r.exitedWith(c.expected)) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Checked after each case, because the tree has to go even when the program was killed and
    // could not clean up itself.
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

// The launcher needs SIGCHLD at its default to learn the child's status, and
// keeps the termination signals blocked while it works; the program gets the
// dispositions (ignored requests included) and the mask that the launcher
// was started with.
TEST(ExitStatus, ProgramGetsTheSignalStateTheLauncherWasStartedWith) {
  ScratchDir scratch;
  ProbeLauncher probe(scratch);
  ASSERT_FALSE(probe.path().empty());
  struct Case {
    const char* name;
    std::map<int, Disposition> dispositions;
    std::vector<int> blocked;
    uint64_t expectedIgnored;
    uint64_t expectedBlocked;
  };
  const std::vector<Case> cases = {
      {"nothing inherited", {}, {}, 0, 0},
      {"SIGCHLD ignored", {{SIGCHLD, Disposition::Ignore}}, {}, signalBit(SIGCHLD), 0},
      {"SIGHUP and SIGINT ignored",
       {{SIGHUP, Disposition::Ignore}, {SIGINT, Disposition::Ignore}},
       {},
       signalBit(SIGHUP) | signalBit(SIGINT),
       0},
      {"SIGUSR1 and SIGTERM blocked",
       {},
       {SIGUSR1, SIGTERM},
       0,
       signalBit(SIGUSR1) | signalBit(SIGTERM)},
      // musl leaves its own signals (34 among them) out of the mask it
      // reports: the launcher learns the inherited one from the kernel.
      {"SIGPIPE and signal 34 blocked", {}, {SIGPIPE, 34}, 0, signalBit(SIGPIPE) | signalBit(34)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = probe.options({probe.path()}, 4);
    options.signalDispositions = c.dispositions;
    options.blockedSignals = c.blocked;
    ProcessResult r = runProcess(options);
    EXPECT_TRUE(r.exitedWith(4)) << r.describe();
    ProbeReport report = probe.report();
    // Both masks are compared as a whole, so a signal the launcher left ignored or blocked on its
    // own account fails the case just as a lost one does.
    EXPECT_EQ(report.statusMask("SigIgn"), c.expectedIgnored);
    EXPECT_EQ(report.statusMask("SigBlk"), c.expectedBlocked);
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

TEST(ChildLaunch, ArgumentsReachTheProgramWithArgumentZeroReplaced) {
  ScratchDir scratch;
  ProbeLauncher probe(scratch);
  ASSERT_FALSE(probe.path().empty());
  // Empty arguments must not be dropped, "--help" must not be taken by the launcher, and the
  // space, tab and star would show any pass through a shell.
  const std::vector<std::string> arguments = {"", "--help", "-x", "two words", "", "ä\t*"};
  std::vector<std::string> argv = {"started-as"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options = probe.options(argv);
  // Names the file to execute apart from argv[0], so "started-as" need not be a path that exists.
  options.program = probe.path();
  ProcessResult r = runProcess(options);
  ASSERT_TRUE(r.exitedWith(0)) << r.describe();
  // By default argument zero is the launcher's own path, whatever name it was started under.
  std::vector<std::string> expected = {probe.path()};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(probe.report().argv, expected);
}

TEST(ChildLaunch, Argv0ProgramGivesTheProgramItsOwnPath) {
  for (const char* link : {"pack", "link"}) {
    SCOPED_TRACE(link);
    ScratchDir scratch;
    ProbeLauncher probe(scratch, {"--argv0", "program"});
    ASSERT_FALSE(probe.path().empty());
    std::string launcher = probe.path();
    // Wrapped in std::string so that the text is compared and not the two pointers.
    if (std::string(link) == "link") {
      // The same setting through a blob linked on its own.
      launcher = scratch / "bin/linked";
      // Packs the app directory that ProbeLauncher filled, this time into a bare blob. No --argv0
      // is given here, so in this round the setting can come only from the link step below.
      ASSERT_TRUE(packLauncher(scratch / "app", "probe", scratch / "probe.blob",
                               {"--blob-only", "--level", "1"}));
      ASSERT_TRUE(linkLauncher(readFile(scratch / "probe.blob"), launcher, treeSpec(scratch),
                               {"--argv0", "program"}));
    }
    ProcessOptions options = probe.options({"started-as", "one", ""});
    options.program = launcher;
    ProcessResult r = runProcess(options);
    ASSERT_TRUE(r.exitedWith(0)) << r.describe();
    ProbeReport report = probe.report();
    // report.exe comes from /proc/self/exe, which the kernel fills in, so it is an independent
    // witness for the path in argument zero.
    EXPECT_EQ(report.argv, (std::vector<std::string>{report.exe, "one", ""}));
    EXPECT_EQ(report.exe.rfind(treeRoot(scratch) + "/t-", 0), 0u) << report.exe;
    EXPECT_EQ(report.variable("ZOLVAR_ORIGINAL_ARGV0"), "started-as");
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

// EACCES from the exec on a file system mounted noexec gets a line that
// says so after the usual one; EACCES for another reason does not.
TEST(ChildLaunch, AnExecRefusedOnANoexecMountSaysWhy) {
  // Mounting without root needs a user namespace, which some systems refuse; the real unshare call
  // is tried first and the test is skipped if it fails.
  if (!runProcess({.argv = {"/bin/sh", "-c", "exec unshare -rm true"}}).exitedWith(0)) {
    GTEST_SKIP() << "unshare -rm is not allowed here";
  }
  struct Case {
    const char* what;
    const char* mountOptions;
    std::string script;
    bool hint;
  };
  ScratchDir scratch;
  writeFile(scratch / "not-executable", "#!/bin/sh\n", 0644);
  // Both cases end in EACCES. The second mount allows execution, but the script names an
  // interpreter of mode 0644, so the same error must come without the extra line.
  const Case cases[] = {
      {"noexec mount", "noexec,mode=0755", "#!/bin/sh\necho ran\n", true},
      {"interpreter not executable", "mode=0755", "#!" + scratch / "not-executable" + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir run;
    std::string launcher = buildLauncher(run, {"run", c.script, 0755});
    ASSERT_FALSE(launcher.empty());
    // A private mount namespace: the mount over the tree root is gone with it.
    const char* const mountAndRun =
        "exec unshare -rm sh -c 'mount -t tmpfs -o \"$1\" none \"$2\" && exec \"$3\"' sh \"$@\"";
    // The outer shell hands its arguments on through "$@", so the inner one sees the mount options
    // as $1, the tree root as $2 and the launcher as $3; the word sh fills $0 both times. Each
    // step uses exec, so the status seen here is the launcher's, and a failed mount keeps the
    // launcher from starting.
    ProcessResult r = runProcess(
        {.argv = {"/bin/sh", "-c", mountAndRun, "sh", c.mountOptions, treeRoot(run), launcher}});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    std::vector<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    // Must be an ASSERT, since lines[0] and lines[1] are read below.
    ASSERT_EQ(lines.size(), c.hint ? 2u : 1u) << r.err;
    EXPECT_EQ(lines[0], "Error, couldn't launch child (exec): Permission denied");
    if (c.hint) {
      const std::string tail =
          " is on a file system mounted noexec, where no program can run; a launcher packed with "
          "--spec '{TEMP}/...' unpacks below $TMPDIR, which can name a place that allows it";
      // The line starts with the program's path, whose process id, time and random part differ
      // from run to run, so just the fixed head and tail are compared.
      EXPECT_EQ(lines[1].rfind(treeRoot(run) + "/t-", 0), 0u) << lines[1];
      // Without this a shorter line would make the subtraction below wrap around.
      ASSERT_GE(lines[1].size(), tail.size());
      EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail);
    }
  }
}

TEST(ChildLaunch, OwnPathAndNameAsTypedReachTheProgram) {
  ScratchDir scratch;
  ProbeLauncher probe(scratch);
  ASSERT_FALSE(probe.path().empty());
  const std::string binDir = scratch / "bin";
  ASSERT_EQ(symlink(probe.path().c_str(), (scratch / "alias").c_str()), 0);
  ASSERT_EQ(symlink("bin/launcher", (scratch / "relative-alias").c_str()), 0);
  struct Case {
    std::string typed;
    std::string workingDirectory;
  };
  // Direct, relative and linked ways to the same file. Argument zero and the directory must come
  // from the resolved launcher, so a link in the scratch root still yields bin, while
  // ZOLVAR_ORIGINAL_ARGV0 keeps the typed text.
  const std::vector<Case> cases = {
      {probe.path(), "/"},      {"./launcher", binDir},      {"../bin/launcher", binDir},
      {scratch / "alias", "/"}, {"./alias", scratch.path()}, {"relative-alias", scratch.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " in " + c.workingDirectory);
    ProcessOptions options = probe.options({c.typed});
    options.workingDirectory = c.workingDirectory;
    // A launcher started by the program of another launcher inherits these.
    options.setEnvironment["ZOLVAR_ONEFILE_DIRECTORY"] = "/stale/directory";
    options.setEnvironment["ZOLVAR_ORIGINAL_ARGV0"] = "stale-name";
    ProcessResult r = runProcess(options);
    ASSERT_TRUE(r.exitedWith(0)) << r.describe();
    ProbeReport report = probe.report();
    ASSERT_FALSE(report.argv.empty());
    EXPECT_EQ(report.argv[0], probe.path());
    EXPECT_EQ(report.variable("ZOLVAR_ORIGINAL_ARGV0"), c.typed);
    EXPECT_EQ(report.variable("ZOLVAR_ONEFILE_DIRECTORY"), binDir);
  }
}

TEST(ChildLaunch, RunStableValuesAreTheTextsOfTheDirectoryName) {
  ScratchDir scratch;
  ProbeLauncher probe(scratch);
  ASSERT_FALSE(probe.path().empty());
  ProcessOptions options = probe.options({probe.path()});
  // Memos of an enclosing run must give way to this run's own values.
  options.setEnvironment["ZOLVAR_ONEFILE_PARENT"] = "1";
  options.setEnvironment["ZOLVAR_ONEFILE_START"] = "12_5";
  options.setEnvironment["ZOLVAR_ONEFILE_TIME_US"] = "stale";
  options.setEnvironment["ZOLVAR_ONEFILE_RANDOM"] = "AAAAAAAAAAA";
  // Started and awaited in two steps because the process id is needed for the comparison with the
  // directory name.
  RunningProcess p = RunningProcess::start(options);
  const pid_t launcherPid = p.pid();
  ProcessResult r = p.wait();
  ASSERT_TRUE(r.exitedWith(0)) << r.describe();
  ProbeReport report = probe.report();

  // <root>/t-<pid>-<6 digits>-<11 characters>/probe
  const std::string prefix = treeRoot(scratch) + "/t-" + std::to_string(launcherPid) + "-";
  ASSERT_EQ(report.exe.rfind(prefix, 0), 0u) << report.exe;
  const std::string rest = report.exe.substr(prefix.size());
  // 6 + 1 + 11 + 6 = 24 characters. The time is at 0 to 5, the dash at 6, the random part at 7 to
  // 17 and "/probe" from 18; the length is asserted first so that the cuts below stay in range.
  ASSERT_EQ(rest.size(), 6 + 1 + 11 + std::string("/probe").size()) << report.exe;
  EXPECT_EQ(rest.substr(6, 1), "-");
  EXPECT_EQ(rest.substr(18), "/probe");
  EXPECT_EQ(report.variable("ZOLVAR_ONEFILE_PARENT"), std::to_string(launcherPid));
  EXPECT_EQ(report.variable("ZOLVAR_ONEFILE_TIME_US"), rest.substr(0, 6));
  EXPECT_EQ(report.variable("ZOLVAR_ONEFILE_RANDOM"), rest.substr(7, 11));
  // The stale value has the right length too, so a launcher that reused it for the directory would
  // pass the comparison above; this one catches that.
  EXPECT_NE(report.variable("ZOLVAR_ONEFILE_RANDOM"), "AAAAAAAAAAA");
  // The inherited "12_5" must be removed, not passed on: nullopt means the program did not see the
  // variable at all.
  EXPECT_EQ(report.variable("ZOLVAR_ONEFILE_START"), std::nullopt);
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
int countOccurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ChildLaunch, BusyProgramIsRetriedTenTimes) {
  ScratchDir scratch;
  const std::string launcher =
      buildScriptLauncher(scratch, "echo started\nexit 3\n", {}, glibcTarget());
  ASSERT_FALSE(launcher.empty());
  struct Case {
    int busyAttempts;
    bool starts;
  };
  // The limit is ten attempts in all, the first included. With 9 busy ones the tenth starts the
  // program; with 10 none is left, and with 15 the launcher still stops after 10.
  const std::vector<Case> cases = {{3, true}, {9, true}, {10, false}, {15, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("busy for " + std::to_string(c.busyAttempts) + " attempts");
    ProcessOptions options{.argv = {launcher}};
    options.setEnvironment = faultEnvironment(
        {{"FAULT_EXECV_ETXTBSY", std::to_string(c.busyAttempts)}, {"FAULT_VERBOSE", "1"}},
        launcher);
    ProcessResult r = runProcess(options);
    // Each injected failure logs one line, so this counts the exec attempts that were refused.
    const int failedAttempts = countOccurrences(r.err, "fault_shim: execv -> ETXTBSY\n");
    if (c.starts) {
      EXPECT_TRUE(r.exitedWith(3)) << r.describe();
      EXPECT_EQ(r.out, "started\n");
      EXPECT_EQ(failedAttempts, c.busyAttempts);
      // Attempts that are retried successfully must leave no error message behind.
      EXPECT_EQ(countOccurrences(r.err, "Error"), 0) << r.err;
    } else {
      EXPECT_TRUE(r.exitedWith(2)) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(failedAttempts, 10);
      EXPECT_EQ(countOccurrences(r.err, "Error, couldn't launch child (exec): Text file busy\n"), 1)
          << r.err;
    }
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

TEST(ChildLaunch, ProgramThatCannotBeExecutedEndsTheRunWith2) {
  struct Case {
    const char* name;
    std::string stream;
    std::string errorText;
  };
  // The streams are built by hand to unpack cleanly and fail only at the exec: a link to nothing
  // and an empty stream give ENOENT, a file without execute permission gives EACCES.
  const std::vector<Case> cases = {
      {"dangling link as the program",
       EntryStreamBuilder().addLink("run", "missing").addFile("data", "x").end().bytes(),
       strerror(ENOENT)},
      {"program without execute permission",
       EntryStreamBuilder().addFile("run", "#!/bin/sh\nexit 0\n").end().bytes(), strerror(EACCES)},
      {"no entry at all", EntryStreamBuilder().end().bytes(), strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    // linkLauncher is used directly here, so the directory that buildLauncher otherwise creates
    // has to be made first.
    mkdir(treeRoot(scratch).c_str(), 0755);
    const std::string launcher = scratch / "launcher";
    ASSERT_TRUE(linkLauncher(makeBlob(c.stream), launcher, treeSpec(scratch)));
    ProcessResult r = runProcess({.argv = {launcher}});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.out, "");
    // Compares the whole of standard error, so a second message would fail the case as well.
    EXPECT_EQ(r.err, "Error, couldn't launch child (exec): " + c.errorText + "\n");
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

TEST(ChildLaunch, FailedWaitEndsTheRunWith2AfterStoppingTheChild) {
  ScratchDir scratch;
  const std::string launcher = buildScriptLauncher(scratch, "exit 3\n", {}, glibcTarget());
  ASSERT_FALSE(launcher.empty());
  ProcessOptions options{.argv = {launcher}};
  // The script would end with 3, so a status of 2 shows that the injected error decided the
  // result. The tree must be gone even though the normal wait failed.
  options.setEnvironment = faultEnvironment({{"FAULT_WAITPID_NOHANG", "EIO"}}, launcher);
  ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.err, std::string("waitpid: ") + strerror(EIO) + "\n");
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// The message of a failed fork must come after the tree is gone. The
// launcher's standard error is a pipe that is already full, so its message
// holds it inside write(); while it hangs there the tree must be gone.
TEST(ChildLaunch, FailedForkRemovesTheTreeBeforeItsMessage) {
  ScratchDir scratch;
  const std::string launcher =
      buildScriptLauncher(scratch, "exit 0\n", {{"data/file", "content"}}, glibcTarget());
  ASSERT_FALSE(launcher.empty());

  // Close-on-exec keeps the launcher from inheriting the read end; the copy that dup2 makes as
  // descriptor 2 does not carry the flag and stays open.
  int errPipe[2];
  ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  // Nonblocking while filling, so that the write to a full pipe returns an error and does not hang
  // the test itself.
  ASSERT_EQ(fcntl(errPipe[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, '.');
  size_t filled = 0;
  for (;;) {
    ssize_t n = write(errPipe[1], filler.data(), filler.size());
    if (n > 0) filled += static_cast<size_t>(n);
    // A write of 4096 bytes to a pipe is atomic on Linux: it fits whole or fails with -1, and the
    // failure ends the loop. The total in filled is needed later to cut the filler off.
    if (n < static_cast<ssize_t>(filler.size())) break;
  }
  // The flag belongs to the open file description, which the launcher will share. Left
  // nonblocking, its write would fail at once and there would be no moment to look at the tree.
  ASSERT_EQ(fcntl(errPipe[1], F_SETFL, 0), 0);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  // The fault goes into the copied environment alone, so the test's own fork below is not
  // affected.
  for (const auto& [name, value] : faultEnvironment({{"FAULT_FORK", "EAGAIN"}}, launcher)) {
    environment.push_back(name + "=" + value);
  }
  std::vector<char*> envp = detail::pointerVector(environment);
  std::vector<std::string> argvStrings = {launcher};
  std::vector<char*> argv = detail::pointerVector(argvStrings);

  // The argument and environment arrays are complete before this point, so the child makes just a
  // few plain system calls before execve.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errPipe[1], 2);
    execve(launcher.c_str(), argv.data(), envp.data());
    // Reached only if execve failed; 127 then fails the check for status 2.
    _exit(127);
  }
  // While the parent held a write end, the read loop below would never see end of file.
  close(errPipe[1]);

  const std::string syscallFile = "/proc/" + std::to_string(pid) + "/syscall";
  bool inWrite = false;
  // Polls for up to 30 seconds. The file starts with the call number and its first argument, so "1
  // 0x2 " means blocked in call 1 on descriptor 2; these are the x86-64 numbers.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !inWrite && std::chrono::steady_clock::now() < until;) {
    std::ifstream file(syscallFile);
    std::string current;
    std::getline(file, current);
    // write(2, ...) or writev(2, ...)
    inWrite = current.rfind("1 0x2 ", 0) == 0 || current.rfind("20 0x2 ", 0) == 0;
    if (!inWrite) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // EXPECT and not ASSERT, so that the pipe is still drained and the child still reaped after a
  // failure.
  EXPECT_TRUE(inWrite) << "the launcher never wrote to standard error";
  // Must come before the first read from the pipe: draining it lets the launcher go on, and an
  // empty tree would no longer prove the order.
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});

  std::string err;
  char buffer[65536];
  // Ends when read returns 0, that is, when the last write end is closed. It has to come before
  // waitpid, since the launcher cannot finish while its write is blocked.
  for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << strerror(errno);
    err.append(buffer, static_cast<size_t>(n));
  }
  close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ProcessResult r;
  decodeWaitStatus(status, r);
  // The pipe keeps its order, so the first filled bytes are the test's own dots and the launcher's
  // message is what follows.
  r.err = err.substr(filled);
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.err, std::string("Error, couldn't launch child (fork): ") + strerror(EAGAIN) + "\n");
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvar::test

// A termination request that lands inside one chosen system call of a run.
// strace delivers it on entry to the n-th call of a kind; a first, plain
// traced run of the same launcher tells which n that is. For the window
// between the child's fork and its exec, strace holds the child inside a
// call instead and the test sends the request to the child itself.
//
// A request that strace injects counts as sent by the kernel, so the
// launcher does not pass it on to its child as an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/extraction_support.h"
#include "tests/strace_support.h"
#include "tests/supervision_support.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

std::string lit(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Ends 5 after half a second, or 7 when it gets an interrupt.
const char* const PROGRAM =
    "trap 'echo got-INT; exit 7' INT\n"
    "sleep 0.5\n"
    "echo done\n"
    "exit 5\n";

// Where the request lands.
struct Instant {
  // The kind of call, as strace names it.
  std::string syscall;
  // The call is the nth one whose trace line matches `match`, counted from
  // the first line of any call that matches `after` (from the start when
  // empty).
  std::string after;
  std::string match;
  int nth = 1;
};

// The child is held for a second on entry to its first call of this kind,
// and the test sends SIGTERM to it meanwhile.
struct HeldChild {
  std::string syscall;
  long number;
};

struct InstantRow {
  const char* name;
  std::optional<Instant> injected;
  std::optional<HeldChild> held;
  // The instant is a call of the allocator, which the sanitizer replaces.
  bool allocatorCall = false;
  // Exit status, or the signal that ended the run when `killedBy` is set.
  int status = 0;
  int killedBy = 0;
  std::string out;
  // A regular expression; "<trees>" stands for the directory of the trees.
  std::string err;
  // The same instant in the static musl launcher, where the C library makes
  // other calls (mmap for the allocations that glibc takes from brk); none:
  // the same calls as with glibc.
  std::optional<Instant> injectedMusl = std::nullopt;
  // The signal that lands there.
  const char* signal = "SIGTERM";
  // The run ends before it removes its tree.
  bool treeLeft = false;
};

void PrintTo(const InstantRow& row, std::ostream* out) {
  *out << row.name;
}

// Every row runs against the launchers of both C libraries.
struct Libc {
  const char* name;
  bool musl;
};
const Libc MUSL = {"musl", true};
const Libc GLIBC = {"glibc", false};

void PrintTo(const Libc& libc, std::ostream* out) {
  *out << libc.name;
}

const std::string EXEC_FAILED =
    lit("Error, couldn't launch child (exec): ") + lit(strerror(ENOENT)) + "\n";
// The tree is gone by then: the next entry finds no directory for it.
const std::string CANNOT_WRITE_B = lit("Error, failed to open '") + "<trees>" + "/t-[^/]+/data/b" +
                                   lit("' for writing.\n") + lit(strerror(ENOENT)) + "\n";

// The call that blocks the signals the launcher takes.
const char* const TAKEN_OVER = "^rt_sigprocmask\\(SIG_BLOCK, ~\\[";

const std::vector<InstantRow> INSTANT_ROWS = {
    // The inherited default disposition still applies; nothing is written.
    {"BeforeTheHandlersAreInstalled", Instant{"getpid", "", "^getpid\\("}, std::nullopt, false, 0,
     SIGTERM, "", ""},
    // The signals are taken over; the window and the decoder's context are
    // being allocated: the request finds nothing armed.
    {"HandlersInstalledReaderNotYetOpen", Instant{"brk", TAKEN_OVER, "^brk\\(0x"}, std::nullopt,
     true, 5, 0, "done\n", "", Instant{"mmap", TAKEN_OVER, "^mmap\\(NULL, "}},
    // The first decode allocates the decoder's buffers, before the target
    // directory exists: there is nothing to remove and the run completes.
    {"UnpackingBeforeTheTargetDirectoryExists",
     Instant{"mmap", TAKEN_OVER,
             "^mmap\\(NULL, [0-9]{6,}, PROT_READ\\|PROT_WRITE, MAP_PRIVATE\\|MAP_ANONYMOUS"},
     std::nullopt, true, 5, 0, "done\n", "",
     // musl maps the window too: the buffers come second.
     Instant{"mmap", TAKEN_OVER,
             "^mmap\\(NULL, [0-9]{6,}, PROT_READ\\|PROT_WRITE, MAP_PRIVATE\\|MAP_ANONYMOUS", 2}},
    // Acted on while data/a is written: the tree goes, data/a is finished
    // unlinked, and data/b finds no directory.
    {"OpeningAnEntry", Instant{"openat", "", "\"a\", O_WRONLY"}, std::nullopt, false, 2, 0, "",
     CANNOT_WRITE_B},
    // data/b is the last entry: everything is written, but the program is gone.
    {"WritingTheLastEntry", Instant{"write", "\"b\", O_WRONLY", "^write\\(", 3}, std::nullopt,
     false, 2, 0, "", EXEC_FAILED},
    // Still the launcher's code, with the signal blocked: it is kept for the
    // program's mask and meets the default action there, as if the program
    // had got it; the launcher removes the tree.
    {"ChildBetweenForkAndExec", std::nullopt, HeldChild{"rt_sigprocmask", SYS_rt_sigprocmask},
     false, 128 + SIGTERM, 0, "", ""},
    // Inside the exec the request is kept for the new program, which meets
    // it at its default action.
    {"ChildInsideItsExec", std::nullopt, HeldChild{"execve", SYS_execve}, false, 128 + SIGTERM, 0,
     "", ""},
    // The program is not interrupted and ends by itself within the grace
    // period; its status is the launcher's.
    {"MainWait", Instant{"rt_sigtimedwait", "", "NULL, 8\\) = "}, std::nullopt, false, 5, 0,
     "done\n", ""},
    // A signal that is passed on is dropped while nothing runs yet.
    {"PassedOnSignalWhileUnpacking", Instant{"openat", "", "\"a\", O_WRONLY"}, std::nullopt, false,
     5, 0, "done\n", "", std::nullopt, "SIGUSR1"},
    // The kernel's SIGXCPU is the launcher's own CPU limit, not the program's:
    // it ends the launcher as it would any process.
    {"OwnCpuLimitWhileUnpacking", Instant{"openat", "", "\"a\", O_WRONLY"}, std::nullopt, false, 0,
     SIGXCPU, "", "", std::nullopt, "SIGXCPU", true},
    // While the program runs it reaches the program, kernel-sent or not; the
    // program dies of it and its status is the launcher's.
    {"PassedOnSignalInTheMainWait", Instant{"rt_sigtimedwait", "", "NULL, 8\\) = "}, std::nullopt,
     false, 128 + SIGUSR1, 0, "", "", std::nullopt, "SIGUSR1"},
    // The request stays blocked during the final removal: it changes nothing.
    {"FinalRemoval", Instant{"openat", "^wait4\\(.* = [1-9]", "O_DIRECTORY"}, std::nullopt, false,
     5, 0, "done\n", ""},
};

// The count of `instant.syscall` calls up to and including the wanted one in
// a trace of the launcher alone; 0 when the trace has no such call.
int invocationNumber(const std::string& traceFile, const Instant& instant) {
  std::ifstream trace(traceFile);
  const std::regex after(instant.after.empty() ? "" : instant.after);
  const std::regex match(instant.match);
  bool counting = instant.after.empty();
  int calls = 0;
  int matches = 0;
  for (std::string line; std::getline(trace, line);) {
    if (!counting && std::regex_search(line, after)) counting = true;
    if (callName(line) != instant.syscall) continue;
    ++calls;
    if (counting && std::regex_search(line, match) && ++matches == instant.nth) return calls;
  }
  return 0;
}

// Waits until the launcher's child is held in `held` and still runs the
// launcher's code, then sends it SIGTERM. Fails the test when that moment
// did not come or passed while the signal was sent.
void signalHeldChild(pid_t tracer, const std::string& launcher, const HeldChild& held) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto waitFor = [&](auto found, const char* what) {
    while (!found()) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << what;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  const pid_t run = tracedLauncher(tracer, launcher);
  if (run < 0) {
    ADD_FAILURE() << "the launcher did not start";
    return;
  }
  pid_t child = -1;
  if (!waitFor(
          [&] {
            std::vector<pid_t> children = childrenOf(run);
            if (!children.empty()) child = children.front();
            return child > 0 && currentCall(child) == held.number &&
                   executableOf(child) == launcher;
          },
          "the child was never held in its call")) {
    return;
  }
  EXPECT_EQ(kill(child, SIGTERM), 0);
  // Still held there: the signal was queued before the call went on.
  EXPECT_EQ(currentCall(child), held.number)
      << "the child left " << held.syscall << " before the signal came";
}

class SignalInstant : public ::testing::TestWithParam<std::tuple<InstantRow, Libc>> {};

TEST_P(SignalInstant, OutcomeFollowsThePhase) {
  const InstantRow& row = std::get<0>(GetParam());
  const Libc& libc = std::get<1>(GetParam());
  const std::string strace = stracePath();
  const std::string unusable = straceUnusable(strace);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  if (libc.musl && sanitizerBuild()) {
    GTEST_SKIP() << "a sanitized build tests its instrumented glibc launchers only";
  }
  if (row.allocatorCall && sanitizerBuild()) {
    GTEST_SKIP() << "the sanitizer's allocator makes other calls";
  }
  const std::optional<Instant>& injected =
      libc.musl && row.injectedMusl ? row.injectedMusl : row.injected;

  ScratchDir scratch;
  // data/a and data/b are 32 chunks each, so the launcher looks for
  // requests a few times while writing either.
  const std::string launcher = buildScriptLauncher(
      scratch, PROGRAM, {{"data/a", randomBytes(1 << 20, 1)}, {"data/b", randomBytes(1 << 20, 2)}},
      libc.musl ? std::vector<std::string>{"--target", "x86_64-linux-musl"} : glibcTarget());
  ASSERT_FALSE(launcher.empty());

  ProcessOptions options{.timeout = std::chrono::seconds(60)};
  skipLeakCheck(options);
  // A launcher that a signal ends writes no core image here.
  struct rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  core.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
  if (injected) {
    const std::string traceFile = scratch / "trace";
    ProcessOptions plainOptions = options;
    plainOptions.argv = {strace, "-qq", "-o", traceFile, launcher};
    ProcessResult plain = runProcess(plainOptions);
    ASSERT_TRUE(plain.exitedWith(5)) << plain.describe();
    const int n = invocationNumber(traceFile, *injected);
    ASSERT_GT(n, 0) << "no such call in the trace:\n" << readFile(traceFile);
    const std::string& call = injected->syscall;
    options.argv = {
        strace,  "-qq",
        "-o",    "/dev/null",
        "-e",    "trace=" + call,
        "-e",    "inject=" + call + ":signal=" + row.signal + ":when=" + std::to_string(n),
        launcher};
  } else {
    // Both the launcher and its child count their calls from 1: the
    // launcher's own first one is held as well, which changes nothing.
    const std::string& call = row.held->syscall;
    options.argv = {strace,
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=" + call,
                    "-e",
                    "inject=" + call + ":delay_enter=1000000:when=1",
                    launcher};
  }

  RunningProcess p = RunningProcess::start(options);
  if (row.held) signalHeldChild(p.pid(), launcher, *row.held);
  ProcessResult r = p.wait();

  EXPECT_FALSE(r.timedOut) << r.describe();
  if (row.killedBy != 0) {
    EXPECT_TRUE(r.killedBy(row.killedBy)) << r.describe();
  } else {
    EXPECT_TRUE(r.exitedWith(row.status)) << r.describe();
  }
  EXPECT_EQ(r.out, row.out);
  std::string err = row.err;
  if (size_t at = err.find("<trees>"); at != std::string::npos) {
    err.replace(at, 7, lit(treeRoot(scratch)));
  }
  EXPECT_TRUE(std::regex_match(r.err, std::regex(err))) << r.describe();
  if (!row.treeLeft) {
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, SignalInstant,
                         ::testing::Combine(::testing::ValuesIn(INSTANT_ROWS),
                                            ::testing::Values(MUSL, GLIBC)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// 160 entries, four to a frame: enough for every worker the launcher may
// start to still have some left when a request lands.
std::vector<AppFile> parallelData() {
  std::vector<AppFile> data;
  for (int i = 0; i < 160; ++i) {
    data.push_back({"data/f" + std::to_string(10 + i), randomBytes(16 << 10, i)});
  }
  return data;
}

const std::vector<std::string> PARALLEL_FRAMES = {"--frame-size", "65536"};

// Runs of PROGRAM with parallelData() under strace.
class ParallelUnpackingInstant : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unusable = straceUnusable(strace);
    if (!unusable.empty()) GTEST_SKIP() << unusable;
    if (usableProcessorCount() < 2) GTEST_SKIP() << "one usable CPU: no worker threads";
    launcher = buildLauncher(scratch, {"run", std::string("#!/bin/sh\n") + PROGRAM, 0755},
                             parallelData(), PARALLEL_FRAMES);
    ASSERT_FALSE(launcher.empty());
  }

  const std::string strace = stracePath();
  ScratchDir scratch;
  std::string launcher;
};

// Waits at most 20 s until `reached` holds.
template <typename Condition>
bool waitUntil(Condition reached) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread of `pid` other than the main one sleeps: the shim's hold, as the
// workers make no other sleeping call.
bool aWorkerIsHeld(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& task : listDirectory(tasks)) {
    std::optional<long> call = currentCall(std::stoi(task));
    if (task != std::to_string(pid) && (call == SYS_clock_nanosleep || call == SYS_nanosleep)) {
      return true;
    }
  }
  return false;
}

// Runs of PROGRAM with parallelData() on the glibc launcher, for the fault
// shim, which holds every worker in its first open of a data file until the
// test lets it go: nearly every entry is still to be made when a signal is
// sent, once a worker is held and the main thread waits for them (its poll).
// They are let go once the main thread waits for them to stop (in a futex)
// and stop at their next chunk boundary.
class HeldParallelUnpacking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (usableProcessorCount() < 2) GTEST_SKIP() << "one usable CPU: no worker threads";
    std::vector<std::string> options = PARALLEL_FRAMES;
    options.insert(options.end(), glibcTarget().begin(), glibcTarget().end());
    launcher = buildLauncher(scratch, {"run", std::string("#!/bin/sh\n") + PROGRAM, 0755},
                             parallelData(), options);
    ASSERT_FALSE(launcher.empty());
  }

  ProcessResult signalWhileWorkersAreHeld(int signo) {
    const std::string release = scratch / "release";
    ProcessOptions options{.argv = {launcher}, .timeout = std::chrono::seconds(60)};
    options.setEnvironment = faultEnvironment(
        {{"FAULT_PATH_1", "create:/data/f:"}, {"FAULT_PATH_HOLD", release}}, launcher);
    RunningProcess p = RunningProcess::start(options);
    const pid_t pid = p.pid();
    EXPECT_TRUE(waitUntil([pid] { return aWorkerIsHeld(pid); })) << "no worker was held";
    EXPECT_TRUE(waitUntil([pid] { return currentCall(pid) == SYS_poll; }))
        << "the wait for the workers never began";
    EXPECT_EQ(kill(pid, signo), 0);
    EXPECT_TRUE(waitUntil([pid] { return currentCall(pid) == SYS_futex; }))
        << "the workers were never asked to stop";
    writeFile(release, "");
    return p.wait();
  }

  ScratchDir scratch;
  std::string launcher;
};

// The tree is removed while the workers are stopped, and the next entry a
// worker makes (whichever is first in the payload) fails as it would on
// the sequential path.
TEST_F(HeldParallelUnpacking, RequestWhileWorkersWriteEndsAtTheNextEntry) {
  ProcessResult r = signalWhileWorkersAreHeld(SIGTERM);
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.out, "");
  const std::string cannotWrite = lit("Error, failed to open '") + lit(treeRoot(scratch)) +
                                  "/t-[^/]+/(run|data/f[0-9]+)" + lit("' for writing.\n") +
                                  lit(strerror(ENOENT)) + "\n";
  EXPECT_TRUE(std::regex_match(r.err, std::regex(cannotWrite))) << r.describe();
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// The kernel gives a signal sent to the process to any of its threads that
// does not block it, so the workers block what the launcher takes too. The
// signal is 34, glibc's first real-time signal (one musl keeps for itself);
// like any passed-on signal before the program runs, it is dropped.
TEST_F(HeldParallelUnpacking, PassedOnSignalWhileWorkersWriteIsDropped) {
  ProcessResult r = signalWhileWorkersAreHeld(34);
  EXPECT_TRUE(r.exitedWith(5)) << r.describe();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// A request that comes once the main thread's wait has looked for requests
// the last time, as the last worker ends (strace, tracing the main thread
// alone, delivers it as the wait closes its signal descriptor): every entry
// is written, the tree goes before the child starts and the exec fails, as
// on the sequential path for a request at the stream's end.
TEST_F(ParallelUnpackingInstant, RequestAfterTheWaitsLastLookEndsAtTheExec) {
  const std::string traceFile = scratch / "trace";
  ProcessOptions plainOptions{.argv = {strace, "-qq", "-o", traceFile, launcher},
                              .timeout = std::chrono::seconds(60)};
  skipLeakCheck(plainOptions);
  ProcessResult plain = runProcess(plainOptions);
  ASSERT_TRUE(plain.exitedWith(5)) << plain.describe();
  const int n = invocationNumber(traceFile, Instant{"close", "^signalfd4\\(", "^close\\("});
  ASSERT_GT(n, 0) << "no close after the signal descriptor:\n" << readFile(traceFile);
  ProcessOptions options{
      .argv = {strace, "-qq", "-o", "/dev/null", "-e", "trace=close", "-e",
               "inject=close:signal=SIGTERM:when=" + std::to_string(n), launcher},
      .timeout = std::chrono::seconds(60)};
  skipLeakCheck(options);
  ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(EXEC_FAILED))) << r.describe();
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// The launcher's trace shows the order: the grace period's SIGKILL, then a
// wait that reaps the child, and only then the first removal in the tree,
// so nothing of the child still runs in there.
TEST(GracePeriodKill, TheKilledChildIsReapedBeforeTheTreeIsRemoved) {
  const std::string strace = stracePath();
  const std::string unusable = straceUnusable(strace);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  ScratchDir scratch;
  const std::string launcher =
      buildScriptLauncher(scratch, "trap '' INT\necho ready\nexec sleep 30\n");
  ASSERT_FALSE(launcher.empty());
  const std::string traceFile = scratch / "trace";
  ProcessOptions options{.argv = {strace, "-qq", "-o", traceFile, "-e",
                                  "trace=kill,wait4,unlink,unlinkat,rmdir", launcher},
                         .timeout = std::chrono::seconds(60)};
  skipLeakCheck(options);
  RunningProcess p = RunningProcess::start(options);
  ASSERT_TRUE(p.waitForOutput("ready\n")) << p.outSoFar() << p.errSoFar();
  const pid_t run = tracedLauncher(p.pid(), launcher);
  ASSERT_GT(run, 0) << "the launcher is not the tracer's child";
  ASSERT_EQ(kill(run, SIGTERM), 0);
  ProcessResult r = p.wait();
  EXPECT_TRUE(r.exitedWith(128 + SIGKILL)) << r.describe();

  const std::regex killed(R"(^kill\((\d+), SIGKILL\))");
  const std::regex removal(R"(^(unlink|unlinkat|rmdir)\()");
  std::string child;
  bool reaped = false;
  bool removedBeforeReaping = false;
  std::ifstream trace(traceFile);
  for (std::string line; std::getline(trace, line);) {
    std::smatch match;
    if (child.empty()) {
      if (std::regex_search(line, match, killed)) child = match[1];
    } else if (!reaped && line.starts_with("wait4(" + child + ",")) {
      reaped = line.ends_with("= " + child);
    } else if (!reaped && std::regex_search(line, removal)) {
      removedBeforeReaping = true;
    }
  }
  ASSERT_FALSE(child.empty()) << "no SIGKILL in the trace:\n" << readFile(traceFile);
  EXPECT_TRUE(reaped) << readFile(traceFile);
  EXPECT_FALSE(removedBeforeReaping) << readFile(traceFile);
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvar::test

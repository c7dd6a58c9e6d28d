// Termination requests reaching a running launcher: forwarded to the child as
// an interrupt, the grace period, SIGKILL, and the tree gone in every phase.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "format/payload_format.h"
#include "tests/strace_support.h"
#include "tests/supervision_support.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

using std::chrono::milliseconds;

// Reports which signal the program got and ends with a status of its own.
const char* const TRAPPING_CHILD =
    "trap 'echo got-INT; exit 7' INT\n"
    "trap 'echo got-QUIT; exit 8' QUIT\n"
    "trap 'echo got-TERM; exit 9' TERM\n"
    "echo ready\n"
    "while :; do sleep 0.05; done\n";

const char* const DEFAULT_CHILD = "echo ready\nexec sleep 30\n";

const char* const IGNORING_CHILD = "trap '' INT\necho ready\nexec sleep 30\n";

std::string signalName(int signo) {
  const char* name = sigabbrev_np(signo);
  return name != nullptr ? name : "signal " + std::to_string(signo);
}

RunningProcess startUntilReady(const std::string& launcher) {
  RunningProcess p =
      RunningProcess::start({.argv = {launcher}, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(p.waitForOutput("ready\n")) << p.outSoFar() << p.errSoFar();
  return p;
}

TEST(TerminationSignal, ReachesTheChildAsInterrupt) {
  ScratchDir scratch;
  ScratchDir defaultScratch;
  const std::string trapping = buildScriptLauncher(scratch, TRAPPING_CHILD);
  const std::string plain = buildScriptLauncher(defaultScratch, DEFAULT_CHILD);
  ASSERT_FALSE(trapping.empty());
  ASSERT_FALSE(plain.empty());
  for (int signo : terminationSignals()) {
    SCOPED_TRACE(signalName(signo));
    {
      RunningProcess p = startUntilReady(trapping);
      ASSERT_TRUE(p.sendSignal(signo));
      ProcessResult r = p.wait();
      EXPECT_TRUE(r.exitedWith(7)) << r.describe();
      EXPECT_EQ(r.out, "ready\ngot-INT\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
    }
    {
      RunningProcess p = startUntilReady(plain);
      ASSERT_TRUE(p.sendSignal(signo));
      ProcessResult r = p.wait();
      EXPECT_TRUE(r.exitedWith(128 + SIGINT)) << r.describe();
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(leftovers(defaultScratch), std::vector<std::string>{});
    }
  }
}

// One launcher per signal, all at once: each waits out its own 5 s.
TEST(TerminationSignal, ChildIgnoringTheInterruptIsKilledAfterTheGracePeriod) {
  ScratchDir scratch;
  const std::string launcher = buildScriptLauncher(scratch, IGNORING_CHILD);
  ASSERT_FALSE(launcher.empty());
  std::vector<RunningProcess> runs;
  for (size_t i = 0; i < terminationSignals().size(); ++i)
    runs.push_back(startUntilReady(launcher));
  const auto sent = std::chrono::steady_clock::now();
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_TRUE(runs[i].sendSignal(terminationSignals()[i]));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(signalName(terminationSignals()[i]));
    ProcessResult r = runs[i].wait();
    const double elapsed = secondsSince(sent);
    EXPECT_TRUE(r.exitedWith(128 + SIGKILL)) << r.describe();
    EXPECT_GE(elapsed, 4.0);
    EXPECT_LT(elapsed, 10.0);
  }
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// A second request while the first one's grace period runs: the same signal
// waits for the first run to end, another one nests inside it. Neither may
// lengthen the wait beyond one more grace period, kill the launcher or change
// the child's status.
TEST(TerminationSignal, RepeatedDuringTheGracePeriod) {
  ScratchDir ignoringScratch;
  ScratchDir slowScratch;
  const std::string ignoring = buildScriptLauncher(ignoringScratch, IGNORING_CHILD);
  const std::string slow = buildScriptLauncher(
      slowScratch, "trap 'sleep 1; exit 7' INT\necho ready\nwhile :; do sleep 0.05; done\n");
  ASSERT_FALSE(ignoring.empty());
  ASSERT_FALSE(slow.empty());
  struct Case {
    const char* name;
    const std::string& launcher;
    std::vector<int> signals;
    int expected;
  };
  const std::vector<Case> cases = {
      {"ignoring child, SIGTERM twice", ignoring, {SIGTERM, SIGTERM}, 128 + SIGKILL},
      {"ignoring child, SIGTERM then SIGINT", ignoring, {SIGTERM, SIGINT}, 128 + SIGKILL},
      {"ignoring child, all three", ignoring, {SIGINT, SIGQUIT, SIGTERM}, 128 + SIGKILL},
      {"slow child, SIGINT twice", slow, {SIGINT, SIGINT}, 7},
      {"slow child, SIGQUIT then SIGTERM", slow, {SIGQUIT, SIGTERM}, 7},
  };
  std::vector<RunningProcess> runs;
  for (const Case& c : cases) runs.push_back(startUntilReady(c.launcher));
  const auto sent = std::chrono::steady_clock::now();
  for (size_t step = 0; step < 3; ++step) {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (step < cases[i].signals.size()) {
        ASSERT_TRUE(runs[i].sendSignal(cases[i].signals[step]));
      }
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ProcessResult r = runs[i].wait();
    EXPECT_TRUE(r.exitedWith(cases[i].expected)) << r.describe();
    EXPECT_LT(secondsSince(sent), 12.0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(leftovers(ignoringScratch), std::vector<std::string>{});
  EXPECT_EQ(leftovers(slowScratch), std::vector<std::string>{});
}

// Once the tree exists, a request removes it and the run cannot go on: the
// next entry finds no directory (or, past the last entry, the program is gone).
TEST(TerminationSignal, DuringUnpackingEndsTheRunWith2) {
  const std::string strace = stracePath();
  const std::string unusable = straceUnusable(strace);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  ScratchDir scratch;
  std::vector<AppFile> data;
  for (int i = 0; i < 5; ++i) {
    data.push_back({"data/part" + std::to_string(i), randomBytes(10 << 20, i)});
  }
  const std::string launcher = buildScriptLauncher(scratch, "echo started\n", data);
  ASSERT_FALSE(launcher.empty());
  data.clear();
  for (int signo : terminationSignals()) {
    SCOPED_TRACE(signalName(signo));
    // Every open is held a while, so the request, sent as soon as the tree
    // is there, lands with files still to write however loaded the machine.
    ProcessOptions options{.argv = {strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
                                    "-e", "inject=openat:delay_enter=200000", launcher},
                           .timeout = std::chrono::seconds(60)};
    skipLeakCheck(options);
    RunningProcess p = RunningProcess::start(options);
    pid_t launcherPid = -1;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         launcherPid < 0 && std::chrono::steady_clock::now() < until;) {
      for (const std::string& entry : leftovers(scratch)) {
        if (entry.rfind("t-", 0) == 0) launcherPid = std::stoi(entry.substr(2));
      }
    }
    ASSERT_GT(launcherPid, 0) << "the tree never appeared";
    ASSERT_EQ(kill(launcherPid, signo), 0);
    ProcessResult r = p.wait();
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.out, "");
    const std::string treePrefix = "t-" + std::to_string(launcherPid) + "-";
    const std::string cannotWrite =
        "Error, failed to open '" + treeRoot(scratch) + "/" + treePrefix;
    const std::string execFailed =
        std::string("Error, couldn't launch child (exec): ") + strerror(ENOENT) + "\n";
    const std::string cannotWriteEnd = "' for writing.\n" + std::string(strerror(ENOENT)) + "\n";
    const bool namesAnEntry =
        r.err.rfind(cannotWrite, 0) == 0 && r.err.size() > cannotWriteEnd.size() &&
        r.err.compare(r.err.size() - cannotWriteEnd.size(), std::string::npos, cannotWriteEnd) == 0;
    EXPECT_TRUE(namesAnEntry || r.err == execFailed) << r.err;
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

// The program ends at once and leaves a helper that, as soon as the launcher
// has reaped the program, keeps sending SIGTERM while the launcher removes a
// tree of a few thousand files. Whenever they land, the status stays the
// program's.
TEST(TerminationSignal, AfterTheChildWasReapedTheStatusStays) {
  ScratchDir scratch;
  const std::string launcher = buildScriptLauncher(
      scratch,
      "i=0\n"
      "while [ $i -lt 3000 ]; do : > \"${0%/*}/f$i\"; i=$((i+1)); done\n"
      "child=$$\n"
      "launcher=$ZOLVAR_ONEFILE_PARENT\n"
      "( while kill -0 $child 2>/dev/null; do :; done\n"
      "  n=0\n"
      "  while [ $n -lt 100000 ] && kill -TERM $launcher 2>/dev/null; do n=$((n+1)); done\n"
      ") >/dev/null 2>&1 &\n"
      "exit 5\n");
  ASSERT_FALSE(launcher.empty());
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ProcessResult r = runProcess({.argv = {launcher}});
    EXPECT_TRUE(r.exitedWith(5)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

// Every signal that the launcher does not act on itself reaches the program
// as it was sent, and the program's status comes out: the launcher never
// ends by one of them, also when the program dies of it.
TEST(PassedOnSignal, ReachesTheProgramAndItsStatusComesOut) {
  ScratchDir scratch;
  const std::string launcher =
      buildScriptLauncher(scratch,
                          "[ \"$2\" = trapped ] && trap 'echo got; exit 42' \"$1\"\n"
                          "echo ready\n"
                          "while :; do sleep 0.05; done\n");
  ASSERT_FALSE(launcher.empty());
  struct Case {
    int signo;
    bool trapped;
  };
  std::vector<Case> cases;
  // 34 is glibc's first real-time signal, which musl keeps for itself.
  for (int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH, SIGCONT, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                    SIGURG, SIGSTKFLT, SIGPIPE, SIGXCPU, 34, SIGRTMIN + 1, SIGRTMAX}) {
    cases.push_back({signo, true});
  }
  for (int signo : {SIGUSR1, SIGALRM, SIGPIPE, 34, SIGRTMAX}) cases.push_back({signo, false});
  // glibc keeps 32 and 33 for itself and lets no program block, wait for or
  // trap them: the static musl launcher passes them on, and they reach the
  // program at their default action. (A sanitized build has glibc launchers.)
  if (!sanitizerBuild()) {
    for (int signo : {32, 33}) cases.push_back({signo, false});
  }
  std::vector<RunningProcess> runs;
  for (const Case& c : cases) {
    runs.push_back(RunningProcess::start(
        {.argv = {launcher, std::to_string(c.signo), c.trapped ? "trapped" : "default"},
         .timeout = std::chrono::seconds(30)}));
  }
  for (RunningProcess& run : runs) ASSERT_TRUE(run.waitForOutput("ready\n")) << run.errSoFar();
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(runs[i].sendSignal(cases[i].signo));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(signalName(cases[i].signo) + (cases[i].trapped ? " trapped" : " default"));
    ProcessResult r = runs[i].wait();
    if (cases[i].trapped) {
      EXPECT_TRUE(r.exitedWith(42)) << r.describe();
      EXPECT_EQ(r.out, "ready\ngot\n");
    } else {
      EXPECT_TRUE(r.exitedWith(128 + cases[i].signo)) << r.describe();
    }
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

// The launcher's own write to a pipe that nobody reads fails with EPIPE and
// raises a SIGPIPE that names the launcher as its sender: the launcher goes
// on, and that signal is not the program's. Here the report of an execute bit
// that cannot be set ("tool"; the program is a link to a script outside the
// tree) goes to such a standard error.
TEST(PassedOnSignal, TheLaunchersOwnBrokenPipeIsNotPassedOn) {
  ScratchDir scratch;
  writeFile(scratch / "outside-run", "#!/bin/sh\ntrap 'echo got; exit 42' PIPE\necho ran\nexit 5\n",
            0755);
  EntryStreamBuilder stream;
  stream.addLink("run", scratch / "outside-run").addFile("tool", "t", ENTRY_FLAG_EXECUTABLE).end();
  mkdir(treeRoot(scratch).c_str(), 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(makeBlob(stream.bytes()), launcher, treeSpec(scratch), glibcTarget()));
  int unread[2];
  ASSERT_EQ(pipe(unread), 0);
  close(unread[0]);
  ProcessOptions options{
      .argv = {"/bin/sh", "-c", "exec \"$0\" 2>&" + std::to_string(unread[1]), launcher}};
  options.setEnvironment = faultEnvironment({{"FAULT_FCHMOD", "EPERM"}}, launcher);
  ProcessResult r = runProcess(options);
  close(unread[1]);
  EXPECT_TRUE(r.exitedWith(5)) << r.describe();
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
}

bool becomes(pid_t pid, char state) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    if (processState(pid) == state) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// As a shell's foreground job: a stop request sent to the launcher stops the
// program, and the launcher stops with it by the same signal, which is what
// its parent sees; continuing the launcher continues the program.
TEST(StopRequest, StopsTheProgramAndTheLauncherUntilTheLauncherIsContinued) {
  ScratchDir scratch;
  const std::string launcher = buildScriptLauncher(scratch,
                                                   "trap 'echo got-INT; exit 7' INT\n"
                                                   "echo $$\n"
                                                   "echo ready\n"
                                                   "while :; do sleep 0.05; done\n");
  ASSERT_FALSE(launcher.empty());
  for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(signalName(signo));
    RunningProcess p = startUntilReady(launcher);
    const std::string out = p.outSoFar();
    const pid_t program = std::stoi(out);
    ASSERT_TRUE(p.sendSignal(signo));
    EXPECT_TRUE(becomes(program, 'T'));
    EXPECT_TRUE(becomes(p.pid(), 'T'));
    siginfo_t stopped = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p.pid()), &stopped, WSTOPPED | WNOWAIT), 0);
    EXPECT_EQ(stopped.si_code, CLD_STOPPED);
    EXPECT_EQ(stopped.si_status, signo);
    ASSERT_TRUE(p.sendSignal(SIGCONT));
    EXPECT_TRUE(becomes(program, 'S') || processState(program) == 'R');
    ASSERT_TRUE(p.sendSignal(SIGTERM));
    ProcessResult r = p.wait();
    EXPECT_TRUE(r.exitedWith(7)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

// The terminal sends its interrupt to the whole foreground group, so the
// launcher must not pass a kernel-sent one on. The program here leaves that
// group: every interrupt it then counts came from the launcher. A request
// from a process, sent the same way, is the control: that one is passed on.
TEST(TerminalInterrupt, IsNotPassedOnToTheChild) {
  ScratchDir scratch;
  const std::string launcher =
      buildScriptLauncher(scratch,
                          "if [ -z \"$DETACHED\" ]; then DETACHED=1 exec setsid \"$0\" \"$@\"; fi\n"
                          "n=0\n"
                          "trap 'n=$((n+1))' INT QUIT\n"
                          "echo ready\n"
                          "while [ ! -e \"$SIGNAL_TEST_MARK\" ]; do sleep 0.05; done\n"
                          "sleep 1\n"
                          "echo \"passed on: $n\"\n"
                          "exit 0\n");
  ASSERT_FALSE(launcher.empty());
  enum class How { InterruptKey, QuitKey, KillFromProcess };
  struct Case {
    const char* name;
    How how;
    int passedOn;
  };
  const std::vector<Case> cases = {
      {"interrupt key", How::InterruptKey, 0},
      {"quit key", How::QuitKey, 0},
      {"SIGINT from a process", How::KillFromProcess, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = scratch / "typed";
    unlink(mark.c_str());
    ProcessOptions options{.argv = {launcher}};
    options.setEnvironment["SIGNAL_TEST_MARK"] = mark;
    TerminalProcess t = TerminalProcess::start(options);
    ASSERT_TRUE(t.waitForOutput("ready\n")) << t.outSoFar();
    switch (c.how) {
      case How::InterruptKey:
        ASSERT_TRUE(t.sendInterrupt());
        break;
      case How::QuitKey:
        ASSERT_TRUE(t.sendQuit());
        break;
      case How::KillFromProcess:
        ASSERT_EQ(kill(t.pid(), SIGINT), 0);
        break;
    }
    writeFile(mark, "");
    ProcessResult r = t.wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("passed on: " + std::to_string(c.passedOn) + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(leftovers(scratch), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zolvar::test

// The harness itself: later tests trust these helpers to report what a
// launcher did, so each is checked against programs with a known behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "format/payload_format.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(const std::string& script) {
  return {.argv = {"/bin/sh", "-c", script}};
}

// Reads the first three fields of the stat line, such as "4711 (sleep) S", which relies on a
// command name without blanks. A missing file makes the read fail and counts as gone; so does
// state Z, a process that is dead but not yet reaped by its parent.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  return !(stat >> pidField >> name >> state) || state == "Z";
}

TEST(ProcessRunner, DecodesExitCodesAndSignals) {
  ProcessResult exited = runProcess(shell("exit 3"));
  EXPECT_TRUE(exited.exitedWith(3)) << exited.describe();
  EXPECT_FALSE(exited.signalled);

  // The shell signals itself through $$, so the runner's direct child is the one that dies from
  // the signal.
  ProcessResult killed = runProcess(shell("kill -SEGV $$"));
  EXPECT_TRUE(killed.killedBy(SIGSEGV)) << killed.describe();
  EXPECT_FALSE(killed.exited);

  ProcessResult missing = runProcess({.argv = {"/nonexistent/program"}});
  EXPECT_TRUE(missing.exitedWith(127)) << missing.describe();
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos);
}

// Output larger than a pipe's buffer on both streams at once deadlocks a
// runner that drains one stream before the other.
TEST(ProcessRunner, CapturesLargeOutputOnBothStreamsSeparately) {
  ProcessResult result = runProcess(shell(
      "head -c 300000 /dev/zero | tr '\\0' o & head -c 300000 /dev/zero | tr '\\0' e >&2; wait"));
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, std::string(300000, 'o'));
  EXPECT_EQ(result.err, std::string(300000, 'e'));
}

TEST(ProcessRunner, PassesInputEnvironmentDirectoryAndUmask) {
  ScratchDir scratch;
  // Set in the test process so that the child would inherit it. The script's ${NAME-unset} prints
  // "unset" only if the variable is absent; an empty value would print an empty line.
  setenv("ZOLVAR_TEST_REMOVED", "still here", 1);
  ProcessOptions options = shell(
      "cat; echo \"[$ZOLVAR_TEST_ADDED]\"; echo \"${ZOLVAR_TEST_REMOVED-unset}\"; pwd; umask");
  // With 100001 bytes, more than a Linux pipe holds by default, the runner has to read what cat
  // writes back while it is still feeding input.
  options.stdinText = std::string(100000, 'i') + "\n";
  options.setEnvironment = {{"ZOLVAR_TEST_ADDED", "a b"}};
  options.unsetEnvironment = {"ZOLVAR_TEST_REMOVED"};
  options.workingDirectory = scratch.path();
  options.umask = 027;
  ProcessResult result = runProcess(options);
  // Comes before the assertion, which may leave the test early, so that the variable does not leak
  // into later tests.
  unsetenv("ZOLVAR_TEST_REMOVED");
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out,
            std::string(100000, 'i') + "\n[a b]\nunset\n" + scratch.path() + "\n0027\n");
}

TEST(ProcessRunner, SetsSignalDispositionsAndMaskBeforeExec) {
  ProcessOptions options = {.argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}};
  options.signalDispositions = {{SIGCHLD, Disposition::Ignore}};
  options.blockedSignals = {SIGUSR1};
  ProcessResult result = runProcess(options);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  // Signal n is bit n - 1 of these masks. SIGUSR1 is 10, giving 1 << 9 = 0x200, and SIGCHLD is 17,
  // giving 1 << 16 = 0x10000. The whole mask is compared, so a further blocked or ignored signal
  // inherited from the test process would fail the test as well.
  EXPECT_NE(result.out.find("SigBlk:\t0000000000000200\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("SigIgn:\t0000000000010000\n"), std::string::npos) << result.out;
}

TEST(ProcessRunner, TimeoutKillsTheWholeProcessGroup) {
  ProcessOptions options = shell("sleep 100 & echo $!; wait");
  options.timeout = 500ms;
  RunningProcess process = RunningProcess::start(options);
  // Waiting for the newline ensures that the background pid has arrived in full before it is
  // parsed.
  ASSERT_TRUE(process.waitForOutput("\n"));
  pid_t background = std::stoi(process.outSoFar());
  ProcessResult result = process.wait();
  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.killedBy(SIGKILL)) << result.describe();
  // The background sleep is not the runner's own child, so its end can only be observed from
  // outside. The loop allows 500 checks of 10 ms, about 5 s, for it to disappear.
  for (int i = 0; i < 500 && !processGone(background); ++i) usleep(10000);
  EXPECT_TRUE(processGone(background));
}

TEST(ProcessRunner, SeesInstalledHandlersAndChildren) {
  // A shell runs a trap only after its foreground command has ended, so the loop of 50 ms sleeps
  // lets it answer SIGTERM quickly. The sleep in the background is the child that childrenOf and
  // waitForChildOf should find.
  RunningProcess process = RunningProcess::start(
      shell("trap 'exit 7' TERM; sleep 30 & echo started; while :; do sleep 0.05; done"));
  ASSERT_TRUE(waitForCaughtSignals(process.pid(), {SIGTERM}));
  ASSERT_TRUE(process.waitForOutput("started\n"));
  EXPECT_FALSE(childrenOf(process.pid()).empty());
  EXPECT_GT(waitForChildOf(process.pid()), 0);
  EXPECT_TRUE(process.sendSignal(SIGTERM));
  ProcessResult result = process.wait();
  EXPECT_TRUE(result.exitedWith(7)) << result.describe();

  RunningProcess sleeper =
      RunningProcess::start({.argv = {"/bin/sleep", "30"}, .blockedSignals = {SIGUSR2}});
  // The calls expected to fail get a short timeout of 200 ms, since they have to wait it out.
  EXPECT_FALSE(waitForCaughtSignals(sleeper.pid(), {SIGUSR1}, 200ms));
  EXPECT_TRUE(waitForBlockedSignals(sleeper.pid(), {SIGUSR2}));
  EXPECT_FALSE(waitForBlockedSignals(sleeper.pid(), {SIGUSR1}, 200ms));
}

TEST(PseudoTerminal, InterruptCharacterSignalsTheForegroundGroup) {
  // "ready" is printed after the trap is installed, so an interrupt sent once it is seen cannot
  // kill the shell by default action.
  TerminalProcess terminal = TerminalProcess::start(
      shell("tty; trap 'echo got-int; exit 5' INT; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(terminal.waitForOutput("ready\n")) << terminal.outSoFar();
  ASSERT_TRUE(terminal.sendInterrupt());
  ProcessResult result = terminal.wait();
  EXPECT_TRUE(result.exitedWith(5)) << result.describe();
  // Searching backwards from position 0 can match only there, so this is a prefix test on the name
  // printed by tty. The next check needs "ready" and "got-int" on adjacent lines, which an echoed
  // ^C or a translated "\r\n" would break.
  EXPECT_EQ(result.out.rfind("/dev/pts/", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\nready\ngot-int\n"), std::string::npos) << result.out;
}

TEST(EntryStreamBuilder, WritesRecordsByteForByte) {
  std::string stream = EntryStreamBuilder()
                           .addFile("bin/run", "hi", ENTRY_FLAG_EXECUTABLE)
                           .addFile("empty", "")
                           .addLink("lib/current", "v1", ENTRY_FLAG_EXECUTABLE)
                           .addRaw("x")
                           .end()
                           .bytes();
  using namespace std::string_literals;
  // A file record is its name, a NUL, a flag byte, the size as eight little-endian bytes and the
  // content, so "hi" has \x02 and seven zeros before it. A link has its target and a NUL after the
  // flags instead; its 3 is the executable bit 1 together with 2. The s suffix keeps the embedded
  // NULs, at which a plain literal would be cut off.
  EXPECT_EQ(stream,
            "bin/run\0\x01\x02\0\0\0\0\0\0\0hi"s
            "empty\0\0\0\0\0\0\0\0\0\0"s
            "lib/current\0\x03v1\0"s
            "x\0"s);
}

struct FrameHeader {
  bool checksum;
  bool contentSize;
  int windowLog;  // 0 for a single-segment frame, which has no window descriptor
};

// Reads the Zstandard frame header found at FRAME_OFFSET. A blob that is too short makes at()
// throw instead of reading past the end.
FrameHeader parseFrameHeader(const std::string& blob) {
  auto byte = [&blob](size_t offset) { return static_cast<unsigned char>(blob.at(offset)); };
  const size_t frame = FRAME_OFFSET;
  EXPECT_EQ(byte(frame), 0x28);
  EXPECT_EQ(byte(frame + 3), 0xFD);
  unsigned char descriptor = byte(frame + 4);
  bool singleSegment = descriptor & 0x20;
  FrameHeader header;
  header.checksum = descriptor & 0x04;
  // A single-segment frame carries its content size even when the top two descriptor bits are
  // zero.
  header.contentSize = singleSegment || (descriptor >> 6) != 0;
  // The upper five bits hold the exponent above 10: a byte of 0x90 gives 18, hence a window log of
  // 28. In a single-segment frame this position already belongs to the content size.
  header.windowLog = singleSegment ? 0 : 10 + (byte(frame + 5) >> 3);
  return header;
}

TEST(Blob, HasMagicFrameAndTrailerWithTheChosenFrameOptions) {
  const std::string stream = EntryStreamBuilder()
                                 .addFile("run", std::string(5000, 'z'), ENTRY_FLAG_EXECUTABLE)
                                 .end()
                                 .bytes();
  struct Case {
    BlobOptions options;
    FrameHeader expected;
  };
  const Case cases[] = {
      {{.windowLog = 28, .checksum = false, .contentSize = false}, {false, false, 28}},
      {{.windowLog = 20, .checksum = true, .contentSize = false}, {true, false, 20}},
      {{.checksum = false, .contentSize = true}, {false, true, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.windowLog);
    std::string blob = makeBlob(stream, c.options);
    // Three bytes of magic and eight of trailer make 11, so a longer blob has room for a frame
    // between them.
    ASSERT_GT(blob.size(), 11u);
    EXPECT_EQ(blob.substr(0, 3), "QOV");
    uint64_t trailer =
        loadLittleEndian64(reinterpret_cast<const unsigned char*>(blob.data()) + blob.size() - 8);
    // The trailer holds its own offset: a blob of 100 bytes ends in the value 92.
    EXPECT_EQ(trailer, blob.size() - 8);
    FrameHeader header = parseFrameHeader(blob);
    EXPECT_EQ(header.checksum, c.expected.checksum);
    EXPECT_EQ(header.contentSize, c.expected.contentSize);
    if (c.expected.windowLog != 0) {
      EXPECT_EQ(header.windowLog, c.expected.windowLog);
    }
    EXPECT_TRUE(streamOfBlob(blob) == stream);
  }
  BlobOptions wrongTrailer;
  wrongTrailer.trailerValue = 7;
  std::string blob = makeBlob(stream, wrongTrailer);
  EXPECT_EQ(
      loadLittleEndian64(reinterpret_cast<const unsigned char*>(blob.data()) + blob.size() - 8),
      7u);
}

TEST(ScratchDir, RemovesLockedTreesWithoutFollowingLinks) {
  ScratchDir outside;
  writeFile(outside / "keep/data", "kept");
  std::string root;
  {
    ScratchDir scratch;
    root = scratch.path();
    writeFile(scratch / "locked/inner/file", "x");
    writeFile(scratch / "sealed/file", "y");
    ASSERT_EQ(symlink((outside / "keep").c_str(), (scratch / "link").c_str()), 0);
    EXPECT_EQ(listTree(root),
              (std::vector<std::string>{"link", "locked/", "locked/inner/", "locked/inner/file",
                                        "sealed/", "sealed/file"}));
    // Mode 0500 forbids deleting entries and mode 0 even forbids listing them, so removal has to
    // restore permissions first. For root these modes are no obstacle.
    chmod((scratch / "locked/inner").c_str(), 0500);
    chmod((scratch / "locked").c_str(), 0500);
    chmod((scratch / "sealed").c_str(), 0);
  }
  EXPECT_FALSE(pathExists(root));
  EXPECT_EQ(readFile(outside / "keep/data"), "kept");
}

}  // namespace
}  // namespace zolvar::test

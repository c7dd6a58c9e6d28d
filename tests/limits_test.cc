// Runs at the limits of the system: trees of any depth or mode that the
// program leaves, few descriptors or processes, and the same outcome with
// and without worker threads.

#include <elf.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format/payload_index.h"
#include "tests/extraction_support.h"
#include "tests/security_support.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

const char* const PRLIMIT = "/usr/bin/prlimit";

struct Unpacking {
  const char* name;
  const char* threads;
};

const Unpacking UNPACKINGS[] = {{"one thread", "1"}, {"worker threads", "8"}};

// A tree made by the program: whatever the launcher leaves of it is found
// below `trees`, which holds nothing else.
struct ProgramRun {
  ScratchDir scratch;
  std::string trees = scratch / "trees";
  std::string launcher = scratch / "launcher";

  bool pack(const std::string& script, const std::vector<std::string>& extra = {}) {
    writeFile(scratch / "app/run", "#!/bin/sh\n" + script, 0755);
    // Content that does not compress, in enough frames for worker threads.
    std::string noise(256 << 10, '\0');
    uint32_t state = 1;
    for (char& byte : noise) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    writeFile(scratch / "app/data/a/b/c", noise);
    writeFile(scratch / "app/data/d", noise.substr(1000));
    if (mkdir(trees.c_str(), 0755) != 0) return false;
    std::vector<std::string> options = {"--spec", trees + "/t-{PID}", "--frame-size", "4096"};
    options.insert(options.end(), extra.begin(), extra.end());
    return packLauncher(scratch / "app", "run", launcher, options);
  }
};

TEST(Removal, ATreeOfAnyDepthGoesAndTheStatusIsTheProgramsOwn) {
  if (findProgram("perl").empty()) GTEST_SKIP() << "perl is not installed";
  ProgramRun run;
  // Deeper than a path may be long, and than a stack frame per level allows.
  ASSERT_TRUE(run.pack(
      "cd \"$(dirname \"$0\")\" && perl -e 'for (1..5000) { mkdir \"d\" or die; chdir \"d\" or "
      "die; open(F, \">f\") or die; close F } ' || exit 90\nexit 7\n"));
  ProcessResult r = runProcess({.argv = {run.launcher}});
  EXPECT_TRUE(r.exitedWith(7)) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
}

TEST(Removal, ADirectoryTheProgramMadeReadOnlyGoesForItsOwner) {
  ProgramRun run;
  ASSERT_TRUE(run.pack(
      "here=$(dirname \"$0\")\nmkdir -p \"$here/made/x\" && touch \"$here/made/x/y\" || exit 90\n"
      "chmod -R a-w \"$here\" || exit 91\nexit 0\n"));
  // As root, the run is a normal user's, for whom modes count.
  if (geteuid() == 0) {
    for (const std::string& path : {run.scratch.path(), run.trees}) {
      ASSERT_EQ(chown(path.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_UID), 0) << strerror(errno);
    }
  }
  for (const Unpacking& unpacking : UNPACKINGS) {
    SCOPED_TRACE(unpacking.name);
    ProcessOptions options{.argv = {run.launcher},
                           .setEnvironment = {{"ZOLVAR_THREADS", unpacking.threads}}};
    if (geteuid() == 0) options.asUser = UNPRIVILEGED_UID;
    ProcessResult r = runProcess(options);
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
  }
}

// The program's directory a/b is moved out of the tree while the removal
// is inside a/b/c. The walk climbs from there by "..", which leads out of
// the tree once it passes b: the check of each directory it climbs to sends
// it back to the top instead, and nothing beside the moved directory goes.
TEST(Removal, ADirectoryMovedOutUnderTheWalkTakesItNowhereElse) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  ProgramRun run;
  ASSERT_TRUE(
      run.pack("here=$(dirname \"$0\")\nmkdir -p \"$here/made/a/b/c\" || exit 90\n"
               "for f in 1 2 3; do echo $f > \"$here/made/a/b/c/f$f\"; done\nexit 0\n"));
  const std::string outside = run.scratch / "outside";
  writeFile(outside + "/keep", "keep");
  writeFile(outside + "/deeper/keep", "keep");
  StoppedRun stopped = runStoppedAt(
      run.scratch, {.argv = {run.launcher}, .setEnvironment = {{"ZOLVAR_THREADS", "1"}}},
      {R"(^(wait4|waitid)\()", R"(^openat\([0-9]+, "c", )", 0}, [&] {
        const std::vector<std::string> names = listDirectory(run.trees);
        ASSERT_EQ(names.size(), 1u);
        const std::string made = run.trees + "/" + names[0];
        ASSERT_EQ(rename((made + "/made/a/b").c_str(), (outside + "/b").c_str()), 0)
            << strerror(errno);
      });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.result.exitedWith(0)) << stopped.result.describe();
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  EXPECT_EQ(readFile(outside + "/deeper/keep"), "keep");
  EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
}

// The reference tree is 11 levels deep; its removal, and the unpack on
// either path, fit in a few descriptors.
TEST(FewDescriptors, TheRunAndItsRemovalFitOnEveryPath) {
  if (access(PRLIMIT, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  if (findProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  ScratchDir scratch;
  const std::string app = scratch / "app";
  makeReferenceTree(app, "0.05");
  if (HasFatalFailure()) return;
  const std::string trees = scratch / "trees";
  ASSERT_EQ(mkdir(trees.c_str(), 0755), 0);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(app, "Start", launcher,
                   {"--spec", trees + "/t-{PID}", "--level", "1", "--frame-size", "65536"}));
  for (const char* limit : {"--nofile=16", "--nofile=24"}) {
    for (const Unpacking& unpacking : UNPACKINGS) {
      SCOPED_TRACE(std::string(limit) + ", " + unpacking.name);
      ProcessOptions options{.argv = {PRLIMIT, limit, launcher},
                             .setEnvironment = {{"ZOLVAR_THREADS", unpacking.threads}}};
      ProcessResult r = runProcess(options);
      EXPECT_TRUE(r.exitedWith(0)) << r.describe();
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(listTree(trees), std::vector<std::string>{});
    }
  }
}

// A user of its own, so that no other process counts against its limit:
// the launcher and the program are its only two.
constexpr uid_t LIMITED_UID = 61023;

TEST(FewProcesses, WorkersThatCannotStartLeaveTheRunToTheOthersOrToOneThread) {
  if (access(PRLIMIT, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  ProgramRun run;
  ASSERT_TRUE(run.pack("echo ran\n"));
  for (const std::string& path : {run.scratch.path(), run.trees}) {
    ASSERT_EQ(chown(path.c_str(), LIMITED_UID, LIMITED_UID), 0) << strerror(errno);
  }
  // One: no thread beside the launcher's own, and no program either; two:
  // one more thread or the program; three: two.
  for (const char* limit : {"--nproc=1", "--nproc=2", "--nproc=3"}) {
    SCOPED_TRACE(limit);
    std::vector<ProcessResult> results;
    for (const Unpacking& unpacking : UNPACKINGS) {
      ProcessOptions options{.argv = {PRLIMIT, limit, run.launcher},
                             .setEnvironment = {{"ZOLVAR_THREADS", unpacking.threads}},
                             .asUser = LIMITED_UID};
      // The leak check needs a thread of its own at the exit.
      skipLeakCheck(options);
      results.push_back(runProcess(options));
      EXPECT_EQ(listTree(run.trees), std::vector<std::string>{}) << unpacking.name;
    }
    const ProcessResult& one = results[0];
    const ProcessResult& eight = results[1];
    EXPECT_EQ(one.rawStatus, eight.rawStatus) << one.describe() << eight.describe();
    EXPECT_EQ(one.out, eight.out);
    EXPECT_EQ(one.err, eight.err);
    if (std::string(limit) != "--nproc=1") {
      EXPECT_TRUE(eight.exitedWith(0)) << eight.describe();
    }
  }
}

// Every thread carries the static thread-local storage of every library
// loaded at the start, which the C library takes from the thread's stack.
TEST(PreloadedLibrary, ThreadLocalStorageLargerThanASmallStackFits) {
  if (!targetBuilt("x86_64-linux-gnu")) GTEST_SKIP() << "no glibc runtime was built";
  ProgramRun run;
  ASSERT_TRUE(run.pack("echo ran\n", {"--target", "x86_64-linux-gnu"}));
  std::string preload = ZOLVAR_TLS_HEAVY;
  if (sanitizerBuild()) preload = std::string(ZOLVAR_ASAN_RUNTIME) + ":" + preload;
  for (const Unpacking& unpacking : UNPACKINGS) {
    SCOPED_TRACE(unpacking.name);
    ProcessOptions options{
        .argv = {run.launcher},
        .setEnvironment = {{"ZOLVAR_THREADS", unpacking.threads}, {"LD_PRELOAD", preload}}};
    ProcessResult r = runProcess(options);
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
  }
}

// A flipped byte of the index gives one outcome whatever the number of
// threads: the index is checked on every path.
TEST(DamagedIndex, TheOutcomeIsTheSameOnOneThreadAndOnEight) {
  ProgramRun run;
  ASSERT_TRUE(run.pack("echo ran\n"));
  const std::string blobPath = run.scratch / "blob";
  ProcessResult packed = runTool({"pack", run.scratch / "app", "--program", "run", "-o", blobPath,
                                  "--blob-only", "--frame-size", "4096"});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  const std::string blob = readFile(blobPath);
  PayloadIndex index;
  BlobManifest manifest(blob);
  ASSERT_EQ(
      manifest.readIndex(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), &index),
      IndexStatus::Valid);
  const size_t length = blob.size() - index.indexOffset;
  for (size_t step = 0; step < 10; ++step) {
    const size_t at = index.indexOffset + length * step / 10;
    SCOPED_TRACE("byte " + std::to_string(at) + " of the blob");
    std::string damaged = blob;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ASSERT_TRUE(linkLauncher(damaged, run.launcher, run.trees + "/t-{PID}"));
    ProcessResult one =
        runProcess({.argv = {run.launcher}, .setEnvironment = {{"ZOLVAR_THREADS", "1"}}});
    ProcessResult eight =
        runProcess({.argv = {run.launcher}, .setEnvironment = {{"ZOLVAR_THREADS", "8"}}});
    EXPECT_EQ(one.rawStatus, eight.rawStatus) << one.describe() << eight.describe();
    EXPECT_EQ(one.out, eight.out);
    EXPECT_EQ(one.err, eight.err);
    EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
  }
}

// Where the bytes of the writable loaded segment (the data, before the
// zero-filled rest) end in the file.
size_t dataFileEnd(const std::string& elf) {
  Elf64_Ehdr header;
  memcpy(&header, elf.data(), sizeof header);
  size_t end = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    memcpy(&segment, elf.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
      end = segment.p_offset + segment.p_filesz;
    }
  }
  return end;
}

// A launcher cut short (a short download) says that its payload is damaged,
// on standard output, before it reads any of the payload or makes anything:
// cut inside its payload, or inside its data's last page, which the kernel
// fills with zeros past the cut. A cut before that page leaves the data
// segment past the end of the file: the exec itself fails and the kernel
// kills the process before any of its code runs.
TEST(TruncatedLauncher, CutInsideThePayloadOrTheDataSaysTheDataIsDamaged) {
  ProgramRun run;
  ASSERT_TRUE(run.pack("echo ran\n"));
  const std::string blobPath = run.scratch / "blob";
  ProcessResult packed =
      runTool({"pack", run.scratch / "app", "--program", "run", "-o", blobPath, "--blob-only"});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  const std::string blob = readFile(blobPath);
  std::vector<std::vector<std::string>> targets = {{}};
  if (targetBuilt("x86_64-linux-gnu")) targets.push_back({"--target", "x86_64-linux-gnu"});
  for (const std::vector<std::string>& target : targets) {
    SCOPED_TRACE(target.empty() ? "default target" : target[1]);
    const std::string whole = run.scratch / "whole";
    ASSERT_TRUE(linkLauncher(blob, whole, run.trees + "/t-{PID}", target));
    const std::string bytes = readFile(whole);
    const size_t start = bytes.find(blob);
    ASSERT_NE(start, std::string::npos);
    const size_t dataPage = (dataFileEnd(bytes) - 1) / 4096 * 4096;
    ASSERT_GT(dataPage, 0u);
    ASSERT_LE(dataPage, start);
    std::vector<size_t> lengths;
    // A sanitizer's runtime keeps data of its own there, which it uses
    // before the launcher's first instruction.
    for (size_t length = dataPage + 1; length < start && !sanitizerBuild(); length += 8) {
      lengths.push_back(length);
    }
    for (size_t kept : {size_t{0}, size_t{1}, size_t{4096}, blob.size() / 2, blob.size() - 1}) {
      lengths.push_back(start + kept);
    }
    for (size_t length : lengths) {
      SCOPED_TRACE("cut after " + std::to_string(length) + " bytes, the payload starts at " +
                   std::to_string(start));
      const std::string cut = run.scratch / "cut";
      writeFile(cut, bytes.substr(0, length), 0755);
      for (bool readable : {true, false}) {
        // A launcher that its user may run but not read cannot open its own
        // file: its pages past the cut are probed instead, which finds a cut
        // that leaves out the payload's last page.
        const size_t lastPage = start + (blob.size() - 1) / 4096 * 4096;
        if (!readable && (geteuid() != 0 || length > lastPage)) continue;
        SCOPED_TRACE(readable ? "readable" : "execute only, as a normal user");
        ProcessOptions options{.argv = {cut}, .timeout = std::chrono::seconds(10)};
        if (!readable) {
          chmod(cut.c_str(), 0111);
          options.asUser = UNPRIVILEGED_UID;
          for (const std::string& path : {run.scratch.path(), run.trees}) {
            ASSERT_EQ(chown(path.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_UID), 0);
          }
        }
        ProcessResult r = runProcess(options);
        EXPECT_TRUE(r.exitedWith(2)) << r.describe();
        EXPECT_EQ(r.out, DECODE_MESSAGE);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
      }
    }
  }
}

// Started through the dynamic loader named as the program, a glibc launcher
// finds the loader at /proc/self/exe: it runs whole, and a cut that leaves
// out its payload's last page still says that the payload is damaged.
TEST(TruncatedLauncher, StartedThroughTheLoaderRunsWholeAndSaysWhenCut) {
  const char* const loader = "/lib64/ld-linux-x86-64.so.2";
  if (!targetBuilt("x86_64-linux-gnu")) GTEST_SKIP() << "no glibc runtime was built";
  if (access(loader, X_OK) != 0) GTEST_SKIP() << loader << " is missing";
  ProgramRun run;
  ASSERT_TRUE(run.pack("echo ran\n", {"--target", "x86_64-linux-gnu"}));
  ProcessResult whole = runProcess({.argv = {loader, run.launcher}});
  EXPECT_TRUE(whole.exitedWith(0)) << whole.describe();
  EXPECT_EQ(whole.out, "ran\n");
  EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});

  const std::string blobPath = run.scratch / "blob";
  ProcessResult packed =
      runTool({"pack", run.scratch / "app", "--program", "run", "-o", blobPath, "--blob-only"});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  const std::string blob = readFile(blobPath);
  const std::string linked = run.scratch / "linked";
  ASSERT_TRUE(linkLauncher(blob, linked, run.trees + "/t-{PID}", {"--target", "x86_64-linux-gnu"}));
  const std::string bytes = readFile(linked);
  const size_t start = bytes.find(blob);
  ASSERT_NE(start, std::string::npos);
  const size_t lastPage = (blob.size() - 1) / 4096 * 4096;
  for (size_t kept : {size_t{0}, blob.size() / 2, lastPage}) {
    SCOPED_TRACE(std::to_string(kept) + " bytes of the payload kept");
    const std::string cut = run.scratch / "cut";
    writeFile(cut, bytes.substr(0, start + kept), 0755);
    ProcessResult r = runProcess({.argv = {loader, cut}});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.out, DECODE_MESSAGE);
    EXPECT_EQ(listTree(run.trees), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zolvar::test

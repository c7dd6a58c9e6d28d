// The pack and link commands as a user meets them: rejections, usage errors,
// and no output left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/launcher_builder.h"
#include "tests/support/pack_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

namespace fs = std::filesystem;

// A valid pack command over a small tree, with a stand-in runtime and a
// private temp directory, so that every check before linking can be seen.
struct PackSetup {
  // The two files hold 10 and 4 bytes, which the summary line in the last test counts on. The
  // directories out and tmp start empty, so anything found in them later came from the tool.
  PackSetup() {
    makeFakeRuntime(runtime());
    writeFile(tree / "app/run", "#!/bin/sh\n", 0755);
    writeFile(tree / "app/data", "data");
    makeDirectory(tree / "out");
    makeDirectory(tree / "tmp");
  }

  std::string app() const {
    return tree / "app";
  }
  std::string out() const {
    return tree / "out/launcher";
  }
  std::string runtime() const {
    return tree / "runtime";
  }

  // The extra arguments come last because a repeated option overrides the earlier one: adding
  // "--program nope" makes the tool look for nope instead of run.
  std::vector<std::string> packArguments(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"pack", app(), "--program", "run",
                                       "-o",   out(), "--runtime", runtime()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // The options are taken by value, so setting TMPDIR here does not change the caller's copy.
  // Every run is pointed at the private tmp directory that expectNothingLeft inspects.
  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) const {
    options.setEnvironment["TMPDIR"] = tree / "tmp";
    return runTool(arguments, options);
  }

  // Neither the output, nor a temporary file beside it, nor a temp directory.
  void expectNothingLeft(const std::string& what) const {
    EXPECT_FALSE(pathExists(out())) << what;
    EXPECT_EQ(listDirectory(tree / "out"), std::vector<std::string>{}) << what;
    EXPECT_EQ(listDirectory(tree / "tmp"), std::vector<std::string>{}) << what;
  }

  ScratchDir tree;
};

std::string replaceAll(std::string text, const std::string& token, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains the token is not
  // expanded again. The token must not be empty, since an empty one matches at every position.
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
  return text;
}

// Status 1, one stderr line starting with the expected text, nothing left.
void expectFailure(const PackSetup& setup, const ProcessResult& result,
                   const std::string& lineStart, const std::string& what) {
  // Only the start of the line is compared, so a row may stop before text that varies, such as the
  // level range of the zstd in use.
  std::string expected =
      replaceAll(replaceAll(lineStart, "$APP", setup.app()), "$RT", setup.runtime());
  expected = replaceAll(expected, "$OUT", setup.out());
  EXPECT_EQ(result.exitCode, 1) << what << ": " << result.err;
  std::vector<std::string> lines = result.errLines();
  // A failed ASSERT leaves only this helper: it guards lines[0] below, and the calling test goes
  // on with its next case.
  ASSERT_EQ(lines.size(), 1u) << what << ": " << result.err;
  EXPECT_EQ(lines[0].substr(0, expected.size()), expected) << what;
  EXPECT_EQ(result.out, "") << what;
  setup.expectNothingLeft(what);
}

void makeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be strictly shorter than sun_path, so that a zero byte of the cleared address
  // remains to end it.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  // Closing the descriptor does not remove the name that bind created, so the socket file stays
  // for the tool to find.
  close(fd);
}

// One way to spoil the valid command: setUp changes the tree after PackSetup has filled it,
// extraArguments change the command, and a row may use both.
struct Rejection {
  const char* what;
  std::function<void(const ScratchDir&)> setUp;
  std::vector<std::string> extraArguments;  // appended to the valid pack command
  std::string lineStart;                    // $APP and $RT stand for the paths
};

TEST(PackCommand, RejectsBadInputWithOneLineAndStatusOne) {
  const auto none = [](const ScratchDir&) {};
  // Four names of 255 bytes, four slashes and one letter make 1025 bytes, just over the limit,
  // while each component is still short enough for the file system to accept.
  const std::string deep = std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                           std::string(255, 'f') + "/" + std::string(255, 'g') + "/h";
  // Each row aims at one check and leaves the rest of the command valid. Mode 0655, for instance,
  // lets group and others execute the program but not its owner, which shows that the owner's bit
  // is the one that counts.
  const Rejection rejections[] = {
      {"missing directory",
       [](const ScratchDir& t) { fs::remove_all(t / "app"); },
       {},
       "zolvar: $APP: No such file or directory"},
      {"directory is a file",
       [](const ScratchDir& t) {
         fs::remove_all(t / "app");
         writeFile(t / "app", "x");
       },
       {},
       "zolvar: $APP: not a directory"},
      {"missing program", none, {"--program", "nope"}, "zolvar: $APP/nope: program not found"},
      {"program not executable by its owner",
       [](const ScratchDir& t) { writeFile(t / "app/run", "x", 0655); },
       {},
       "zolvar: $APP/run: program is not executable (owner execute bit not set)"},
      {"program is a link",
       [](const ScratchDir& t) {
         // The link's target is a regular executable file, so being a link is the only thing wrong
         // with the program.
         writeFile(t / "app/real", "x", 0755);
         fs::remove(t / "app/run");
         makeLink(t / "app/run", "real");
       },
       {},
       "zolvar: $APP/run: program is a symbolic link, not a regular file"},
      {"program is a directory",
       [](const ScratchDir& t) { makeDirectory(t / "app/sub/x"); },
       {"--program", "sub"},
       "zolvar: $APP/sub: program is not a regular file"},
      {"program outside the directory",
       [](const ScratchDir& t) { writeFile(t / "x", "x", 0755); },
       {"--program", "../x"},
       "zolvar: ../x: program must lie inside $APP"},
      {"absolute program path",
       none,
       {"--program", "/bin/sh"},
       "zolvar: /bin/sh: program must be a path relative to $APP"},
      {"fifo",
       [](const ScratchDir& t) { ASSERT_EQ(mkfifo((t / "app/pipe").c_str(), 0644), 0); },
       {},
       "zolvar: $APP/pipe: fifo cannot be stored"},
      {"socket",
       [](const ScratchDir& t) { makeSocket(t / "app/sock"); },
       {},
       "zolvar: $APP/sock: socket cannot be stored"},
      {"name over 1023 bytes",
       [deep](const ScratchDir& t) { writeFile(t / "app/" + deep, "x"); },
       {},
       "zolvar: $APP/" + deep + ": name longer than 1023 bytes"},
      {"link target over 1023 bytes",
       [](const ScratchDir& t) { makeLink(t / "app/l", std::string(1024, 'x')); },
       {},
       "zolvar: $APP/l: link target longer than 1023 bytes"},
      {"window log above 27",
       none,
       {"--window-log", "28"},
       "zolvar: --window-log 28: outside 10..27"},
      {"window log below 10",
       none,
       {"--window-log", "9"},
       "zolvar: --window-log 9: outside 10..27"},
      {"level above zstd's range", none, {"--level", "23"}, "zolvar: --level 23: outside"},
      {"level below zstd's range",
       none,
       {"--level", "-1000000"},
       "zolvar: --level -1000000: outside"},
      {"level not a number", none, {"--level", "19x"}, "zolvar: --level: not a number: 19x"},
      {"unknown template name",
       none,
       {"--spec", "/tmp/x-{PID}-{NOPE}"},
       "zolvar: --spec /tmp/x-{PID}-{NOPE}: unknown variable {NOPE}"},
      {"empty template name",
       none,
       {"--spec", "/tmp/{}"},
       "zolvar: --spec /tmp/{}: unknown variable {}"},
      {"runtime directory missing",
       none,
       {"--runtime", "/nonexistent/rt"},
       "zolvar: no runtime for x86_64-linux-musl in /nonexistent/rt: zolvar builds it where "
       "musl-tools and musl-dev are installed"},
      {"target not built",
       none,
       {"--target", "aarch64-linux-gnu"},
       "zolvar: no runtime for aarch64-linux-gnu in $RT: zolvar builds it where "
       "gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu and libc6-dev-arm64-cross are installed"},
      {"unknown target",
       none,
       {"--target", "x86_64-linux"},
       "zolvar: unknown target x86_64-linux (one of x86_64-linux-musl, x86_64-linux-gnu, "
       "aarch64-linux-musl, aarch64-linux-gnu)"},
      {"runtime without its descriptor",
       [](const ScratchDir& t) { fs::remove(t / "runtime/x86_64-linux-musl/link.conf"); },
       {},
       "zolvar: runtime not found in $RT/x86_64-linux-musl"},
      {"runtime without libzstd.a",
       [](const ScratchDir& t) { fs::remove(t / "runtime/x86_64-linux-musl/libzstd.a"); },
       {},
       "zolvar: runtime not found in $RT/x86_64-linux-musl"},
      {"output directory missing",
       none,
       {"-o", "/nonexistent/dir/launcher"},
       "zolvar: /nonexistent/dir/launcher: No such file or directory"},
  };
  for (const Rejection& rejection : rejections) {
    // A fresh setup for every row, because rows delete or replace parts of the tree that later
    // rows need.
    PackSetup setup;
    rejection.setUp(setup.tree);
    expectFailure(setup, setup.run(setup.packArguments(rejection.extraArguments)),
                  rejection.lineStart, rejection.what);
  }
}

// expectFailure does not fit here, as it demands that nothing exists at the output path. This test
// instead checks that the directory and its content survive and that no temporary file appeared
// beside it.
TEST(PackCommand, RejectsAnOutputThatIsADirectory) {
  PackSetup setup;
  makeDirectory(setup.tree / "out/launcher/inside");
  ProcessResult result = setup.run(setup.packArguments());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "zolvar: " + setup.out() + ": is a directory\n");
  EXPECT_EQ(listDirectory(setup.tree / "out"), std::vector<std::string>{"launcher"});
  EXPECT_EQ(listDirectory(setup.out()), std::vector<std::string>{"inside"});
}

TEST(PackCommand, RejectsADeviceNode) {
  PackSetup setup;
  // Making a device node usually takes root's privileges, so an ordinary user skips this test.
  // Numbers 1 and 3 are those of /dev/null on Linux.
  if (mknod((setup.tree / "app/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a device node here";
  }
  expectFailure(setup, setup.run(setup.packArguments()),
                "zolvar: $APP/null: character device cannot be stored", "device");
}

TEST(PackCommand, RejectsWhatTheUserCannotRead) {
  // Covers both a file that cannot be opened and a directory that cannot be listed. Each round
  // creates both in a new tree, but takes the permissions from only one.
  for (const char* unreadable : {"secret", "closed"}) {
    PackSetup setup;
    writeFile(setup.tree / "app/secret", "s");
    writeFile(setup.tree / "app/closed/inside", "i");
    ProcessOptions options;
    if (geteuid() == 0) {
      // Root reads everything; the check needs an ordinary user, who runs a
      // copy of the tool in the scratch tree rather than the build's own.
      options.asUser = UNPRIVILEGED_UID;
      // The empty name is the tree's own root. The other user must be able to pass through these
      // directories and to write in out and tmp, or the run would fail for a reason other than the
      // one under test.
      for (const char* open : {"", "app", "app/closed", "out", "tmp", "runtime"}) {
        chmod((setup.tree / open).c_str(), 0777);
      }
      options.program = toolCopyRunnableBy(UNPRIVILEGED_UID, setup.tree / "bin");
      if (options.program.empty()) {
        GTEST_SKIP() << "user " << UNPRIVILEGED_UID << " cannot run a tool in " << setup.tree.path()
                     << " (set TMPDIR to a place that user can reach)";
      }
    }
    // This has to follow the loop above, which sets app/closed to 0777 and would otherwise undo
    // it.
    chmod((setup.tree / "app/" + std::string(unreadable)).c_str(), 0);
    ProcessResult result = setup.run(setup.packArguments(), options);
    expectFailure(setup, result, "zolvar: $APP/" + std::string(unreadable) + ": Permission denied",
                  unreadable);
  }
}

TEST(PackCommand, ReportsCompilerTroubleAndLeavesNothing) {
  struct Case {
    const char* what;
    // Without a value CC is removed from the environment, which makes the tool search PATH for a
    // compiler.
    std::optional<std::string> cc;
    std::string lineStart;
  };
  const Case cases[] = {
      {"compiler missing", "/nonexistent/bin/cc",
       "zolvar: no C compiler found (set CC or install gcc): cannot run /nonexistent/bin/cc"},
      {"compiler failing", "false",
       "zolvar: assembling the payload failed: false exited with status 1"},
      {"no CC and none on PATH", std::nullopt,
       "zolvar: no C compiler found (set CC or install gcc): none of cc, gcc, clang is on PATH"},
  };
  for (const Case& testCase : cases) {
    PackSetup setup;
    ProcessOptions options;
    if (testCase.cc) {
      options.setEnvironment["CC"] = *testCase.cc;
    } else {
      options.unsetEnvironment.push_back("CC");
      // The directory does not exist, so no compiler of the machine running the test can be found
      // through PATH.
      options.setEnvironment["PATH"] = setup.tree / "no-compilers-here";
    }
    expectFailure(setup, setup.run(setup.packArguments(), options), testCase.lineStart,
                  testCase.what);
  }
  {
    // A cross target's driver is looked for on PATH; CC stays the host's.
    PackSetup setup;
    makeFakeRuntime(setup.runtime(), "aarch64-linux-musl");
    writeFile(setup.runtime() + "/aarch64-linux-musl/link.conf",
              "driver aarch64-linux-gnu-gcc\narchives libzstd.a\n");
    ProcessOptions options;
    options.setEnvironment["CC"] = "gcc";
    options.setEnvironment["PATH"] = setup.tree / "no-compilers-here";
    expectFailure(
        setup, setup.run(setup.packArguments({"--target", "aarch64-linux-musl"}), options),
        "zolvar: no C compiler found for aarch64-linux-musl: aarch64-linux-gnu-gcc is not "
        "on PATH (install gcc-aarch64-linux-gnu)",
        "cross compiler missing");
  }
  // A runtime whose archives are empty makes the real compiler fail to link;
  // its messages come first, then the tool's own line.
  PackSetup setup;
  // The compiler's own messages come in unknown number, so expectFailure with its single line
  // cannot be used; only the last line is compared.
  ProcessResult result = setup.run(setup.packArguments());
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_FALSE(result.errLines().empty());
  EXPECT_EQ(result.errLines().back().rfind(
                "zolvar: linking the launcher failed: cc exited with status", 0),
            0u)
      << result.err;
  setup.expectNothingLeft("link failure");
}

TEST(PackCommand, ATerminationSignalLeavesNothingBehind) {
  PackSetup setup;
  // Stands in for the compiler and stops the tool in the middle of linking,
  // when the blob, the assembly and the reserved output all exist.
  writeFile(setup.tree / "stopping-cc", "#!/bin/sh\nkill -TERM $PPID\nexit 1\n", 0755);
  ProcessOptions options;
  // The tool starts the script directly, so $PPID in it is the tool's own process.
  options.setEnvironment["CC"] = setup.tree / "stopping-cc";
  ProcessResult packed = setup.run(setup.packArguments(), options);
  // The tool has to die of the signal itself, not turn it into an exit status, so that whoever
  // started it can tell it was terminated.
  EXPECT_EQ(packed.signal, SIGTERM) << packed.exitCode << " " << packed.err;
  setup.expectNothingLeft("pack");

  // The blob lies in the tree's root, outside the two directories that expectNothingLeft lists.
  // Three bytes are enough here, because link reaches the compiler with them, as the signal sent
  // by the script proves.
  writeFile(setup.tree / "blob", "QOV");
  ProcessResult linked = setup.run(
      {"link", setup.tree / "blob", "-o", setup.out(), "--runtime", setup.runtime()}, options);
  EXPECT_EQ(linked.signal, SIGTERM) << linked.exitCode << " " << linked.err;
  setup.expectNothingLeft("link");
}

TEST(PackCommand, TheCompressorIsGoneBeforeTheCompilerStarts) {
  PackSetup setup;
  // Records how many threads the tool has when it starts the compiler: the
  // compressor's workers must have ended, and its memory gone with them.
  writeFile(setup.tree / "counting-cc",
            "#!/bin/sh\ngrep '^Threads:' /proc/$PPID/status >\"$0.threads\"\nexit 1\n", 0755);
  ProcessOptions options;
  // The script writes its count next to itself, as $0 with .threads appended, and then fails, so
  // the tool ends with status 1 and no launcher is needed.
  options.setEnvironment["CC"] = setup.tree / "counting-cc";
  ProcessResult packed = setup.run(setup.packArguments(), options);
  EXPECT_EQ(packed.exitCode, 1) << packed.err;
  // One thread means that just the main thread is left; any worker still running would raise the
  // number.
  EXPECT_EQ(readFile(setup.tree / "counting-cc.threads"), "Threads:\t1\n");
}

TEST(LinkCommand, RejectsAMissingBlobOrRuntime) {
  PackSetup setup;
  writeFile(setup.tree / "blob", "QOV");
  std::string blob = setup.tree / "blob";
  std::string missing = setup.tree / "missing";
  // In each of the three commands one thing is missing, the blob, the runtime or the compiler, and
  // the other arguments are valid, so the message shows which check spoke.
  expectFailure(setup,
                setup.run({"link", missing, "-o", setup.out(), "--runtime", setup.runtime()}),
                "zolvar: " + missing + ": No such file or directory", "missing blob");
  expectFailure(setup, setup.run({"link", blob, "-o", setup.out(), "--runtime", missing}),
                "zolvar: no runtime for x86_64-linux-musl in " + missing, "missing runtime");
  ProcessOptions noCompiler;
  noCompiler.setEnvironment["CC"] = "/nonexistent/bin/cc";
  expectFailure(
      setup, setup.run({"link", blob, "-o", setup.out(), "--runtime", setup.runtime()}, noCompiler),
      "zolvar: no C compiler found (set CC or install gcc): cannot run /nonexistent/bin/cc",
      "compiler missing");
}

// Status 2 marks a command line of the wrong shape, as opposed to status 1 for well-formed
// commands whose input is bad. The rows cover absent and surplus operands, an option without its
// value, and options that belong to another command, such as --level given to link.
TEST(Usage, WrongCommandLinesPrintUsageAndExitTwo) {
  PackSetup setup;
  const std::string app = setup.app();
  const std::string out = setup.out();
  const std::vector<std::vector<std::string>> commandLines = {
      {},
      {"frobnicate"},
      {"pack", app, "--program", "run", "-o", out, "--frob", "1"},
      {"pack", app, "--program", "run"},
      {"pack", app, "-o", out},
      {"pack", app, "-o", out, "--program"},
      {"pack", "--program", "run", "-o", out},
      {"pack", app, app, "--program", "run", "-o", out},
      {"pack", app, "--program", "run", "-o", out, "-x"},
      {"link", "blob"},
      {"link", "-o", out},
      {"link", "blob", "-o", out, "--level", "3"},
      {"list", "--all", "file"},
      {"extract"},
      {"extract", "file"},
      {"extract", "file", "dir", "more"},
      {"extract", "--quiet", "file", "dir"},
      {"verify"},
      {"verify", "a", "b"},
      {"verify", "-o", "x", "file"},
      {"link", "blob", "-o", out, "--quiet"},
  };
  for (const std::vector<std::string>& arguments : commandLines) {
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    ProcessResult result = setup.run(arguments);
    EXPECT_EQ(result.exitCode, 2) << shown;
    // The usage text may stand anywhere in standard error, since a line naming the mistake can
    // come before it.
    EXPECT_NE(result.err.find("usage: zolvar"), std::string::npos) << shown << ": " << result.err;
    EXPECT_EQ(result.out, "") << shown;
    // One setup serves all rows, which works because each is required to leave out and tmp as
    // empty as it found them.
    setup.expectNothingLeft(shown);
  }
}

// The conventions every command shares, over the real tool: short names
// for help and version, "--" before operands that look like options, no
// launcher on standard output, and the checks a build system runs first.
TEST(Conventions, TheCommandLineMeansWhatItSays) {
  PackSetup setup;
  // The two starts differ when empty: an empty errStart demands a silent standard error, while an
  // empty outStart puts no condition on standard output.
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string outStart;  // standard output begins with it
    std::string errStart;  // the first line of standard error begins with it ("" for none)
  };
  const std::string blob = setup.tree / "blob";
  // The blob exists so that "link -o -" has nothing else to complain about than its output.
  writeFile(blob, "QOV");
  // packArguments always passes --runtime, and that is the launcher option which clashes with
  // --blob-only. After "--", the word --quiet is taken as a file name, so verify fails with status
  // 1 for a missing file and not with 2 for a wrong option.
  const Row rows[] = {
      {"-V", {"-V"}, 0, "zolvar " ZOLVAR_EXPECTED_VERSION "\n", ""},
      {"-h", {"-h"}, 0, "usage: zolvar COMMAND", ""},
      {"-h of a command", {"verify", "-h"}, 0, "usage: zolvar verify FILE", ""},
      {"-- ends the options",
       {"verify", "--", "--quiet"},
       1,
       "",
       "zolvar: --quiet: No such file or directory"},
      {"pack -o -", setup.packArguments({"-o", "-"}), 2, "",
       "zolvar: -o -: the output cannot be standard output"},
      {"link -o -",
       {"link", blob, "-o", "-"},
       2,
       "",
       "zolvar: -o -: the output cannot be standard output"},
      {"--blob-only with a launcher option", setup.packArguments({"--blob-only"}), 2, "",
       "zolvar: --runtime is about the launcher, which --blob-only does not make"},
      {"--argv0 of neither kind", setup.packArguments({"--argv0", "self"}), 1, "",
       "zolvar: --argv0 self: not launcher or program"},
      {"check-spec of a good template and settings",
       {"check-spec", "{TEMP}/app-{PID}-{random}", "--level", "3", "--window-log", "20"},
       0,
       "",
       ""},
      {"check-spec of settings alone", {"check-spec", "--level=-5"}, 0, "", ""},
      {"check-spec of an unknown name",
       {"check-spec", "{HOME}/{NOPE}"},
       1,
       "",
       "zolvar: --spec {HOME}/{NOPE}: unknown variable {NOPE}"},
      {"check-spec of a level",
       {"check-spec", "{PID}", "--level", "23"},
       1,
       "",
       "zolvar: --level 23: outside"},
      {"check-spec of a window",
       {"check-spec", "--window-log", "28"},
       1,
       "",
       "zolvar: --window-log 28"},
      {"check-spec of two templates",
       {"check-spec", "a", "b"},
       2,
       "",
       "zolvar: unexpected argument b"},
  };
  for (const Row& row : rows) {
    ProcessResult result = setup.run(row.arguments);
    EXPECT_EQ(result.exitCode, row.status) << row.what << ": " << result.err;
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the whole text.
    EXPECT_EQ(result.out.rfind(row.outStart, 0), 0u) << row.what << ": " << result.out;
    if (row.errStart.empty()) {
      EXPECT_EQ(result.err, "") << row.what;
    } else {
      // Stops the test before errLines()[0] would be read from an empty list.
      ASSERT_FALSE(result.errLines().empty()) << row.what;
      EXPECT_EQ(result.errLines()[0].rfind(row.errStart, 0), 0u) << row.what << ": " << result.err;
    }
    setup.expectNothingLeft(row.what);
  }
}

TEST(Conventions, EmptyDirectoriesGiveOneWarningThatQuietSilences) {
  PackSetup setup;
  // Only directories with nothing in them are counted: e1, e2/e3 and e4 make 3, while e2 holds e3
  // and does not add to the number.
  for (const char* empty : {"app/e1", "app/e2/e3", "app/e4"}) makeDirectory(setup.tree / empty);
  // --blob-only packs without a runtime or a compiler.
  std::vector<std::string> blobOnly = {"pack",        setup.app(), "--program", "run",
                                       "--blob-only", "-o",        setup.out()};
  ProcessResult told = setup.run(blobOnly);
  EXPECT_EQ(told.exitCode, 0) << told.err;
  EXPECT_EQ(told.err, "zolvar: warning: 3 empty directories not stored\n");
  // The 2 entries are the files run and data with 10 + 4 = 14 bytes; the empty directories are no
  // entries.
  EXPECT_EQ(told.out.rfind("packed 2 entries, 14 B into ", 0), 0u) << told.out;
  blobOnly.push_back("--quiet");
  // Packs to the same path again, so it also shows that an existing output file is no obstacle.
  ProcessResult quiet = setup.run(blobOnly);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  // The joined text is empty only if both streams are, so --quiet must silence the summary as well
  // as the warning.
  EXPECT_EQ(quiet.out + quiet.err, "");
}

}  // namespace
}  // namespace zolvar::test

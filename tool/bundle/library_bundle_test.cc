// pack --bundle-libraries against real objects that the host's compilers
// make: what is carried and edited, that the carried tree runs on its own
// loader, and the refusals of bad trees.
#include "tool/bundle/library_bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/interpreter_fill.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"
#include "tool/bundle/elf_object.h"
#include "tool/bundle/library_directories.h"
#include "tool/pack.h"

namespace zolvar::test {
namespace {

// The name goes in as the shell's $0 instead of being spliced into the script, so it needs no
// quoting; the exit status of `command -v` is the answer.
bool onPath(const std::string& command) {
  return runProcess({.argv = {"/bin/sh", "-c", "command -v \"$0\" >/dev/null", command}})
      .exitedWith(0);
}

// Runs a whole shell line, since callers chain cd and several compilers with &&. A fatal assertion
// leaves just this helper: the test is marked failed, but the caller goes on to its next
// statement.
void compile(const std::string& command) {
  ProcessResult result = runProcess({.argv = {"/bin/sh", "-c", command}});
  ASSERT_TRUE(result.exitedWith(0)) << command << "\n" << result.describe();
}

// A library of its own, a program with std::thread and getpwuid that says
// whether its libc is the carried one, a static program and a text file.
const char* const LIBRARY_SOURCE = "const char* greeting(void) { return \"hello\"; }\n";
// The greeting shows that libgreet was found, the user name that a libc lookup works, and the last
// line, taken from the mapped paths in /proc/self/maps, which libc.so.6 the process really uses.
// Exit status 3 sets a finished run apart from a failed start or a plain success.
const char* const PROGRAM_SOURCE = R"(#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <thread>
extern "C" const char* greeting(void);
int main() {
  std::thread worker([] { puts(greeting()); });
  worker.join();
  struct passwd* user = getpwuid(0);
  printf("uid 0: %s\n", user != nullptr ? user->pw_name : "?");
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[4096];
  bool carried = false;
  while (fgets(line, sizeof line, maps) != nullptr) {
    if (strstr(line, "/.zolvar-libs/libc.so.6") != nullptr) carried = true;
  }
  printf("carried libc: %s\n", carried ? "yes" : "no");
  return 3;
}
)";

// Lays out src for the sources, app for the tree to be packed and staging for edited copies. src
// and staging lie outside app, so planning app does not pick them up. The constructor compiles
// nothing, because the tests build with different compilers and link lines.
struct BundleTree {
  BundleTree() {
    writeFile(scratch / "src/greet.c", LIBRARY_SOURCE);
    writeFile(scratch / "src/main.cc", PROGRAM_SOURCE);
    writeFile(scratch / "src/static.c", "int main(void) { return 0; }\n");
    writeFile(app() + "/readme", "plain text\n");
    makeDirectory(app() + "/lib");
    makeDirectory(app() + "/bin");
    makeDirectory(scratch / "staging");
  }

  // The library is linked by its path but has a soname, so bin/hello records the need as
  // libgreet.so.1 without a directory. No run path is set, so the one that reaches app/lib must
  // come from the bundling. bin/static gives the tree an executable without an interpreter.
  void buildNative() {
    const std::string& s = scratch.path();
    compile("cd " + s +
            " && gcc -shared -fPIC -Wl,-soname,libgreet.so.1 -o app/lib/libgreet.so.1 " +
            "src/greet.c && g++ -pthread -o app/bin/hello src/main.cc app/lib/libgreet.so.1 && " +
            "gcc -static -o app/bin/static src/static.c");
  }

  std::string app() const {
    return scratch / "app";
  }

  ScratchDir scratch;
};

// Returns a pointer into plan.entries, so look entries up after bundleLibraries has changed the
// plan, not before; nullptr means that no entry has the name.
const PackEntry* entryNamed(const PackPlan& plan, const std::string& name) {
  for (const PackEntry& entry : plan.entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Writes the planned tree into dir as a launcher would, the interpreter
// fields filled with the carried loader's path there.
void materialize(const PackPlan& plan, const std::vector<unsigned char>& fill,
                 const std::string& dir) {
  for (const PackEntry& entry : plan.entries) {
    std::string path = dir + "/" + entry.name;
    if (entry.isLink) {
      makeLink(path, entry.linkTarget);
    } else {
      writeFile(path, readFile(entry.sourcePath), entry.executable ? 0755 : 0644);
    }
  }
  InterpreterFillCursor cursor;
  ASSERT_EQ(findInterpreterFillFrame(fill.data(), fill.size(), &cursor),
            InterpreterFillStatus::Valid);
  std::string loader = dir + "/" + std::string(cursor.loaderName, cursor.loaderNameLength);
  InterpreterFillRecord record;
  while (nextInterpreterFillRecord(&cursor, &record)) {
    // Records name files by their index in plan.entries, so the plan must be the one the frame was
    // made for, its order unchanged.
    std::string path = dir + "/" + plan.entries[record.entryIndex].name;
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    // One byte more than the path is written: the terminating NUL, which ends the path inside a
    // field that is longer than it. Writing in place keeps the file's size and all other offsets
    // as they were.
    ASSERT_EQ(pwrite(fd, loader.c_str(), loader.size() + 1, static_cast<off_t>(record.offset)),
              static_cast<ssize_t>(loader.size() + 1));
    close(fd);
  }
}

class LibraryBundle_ : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. The LoaderConfiguration tests use plain
  // TEST, as they edit no object.
  void SetUp() override {
    if (!onPath("patchelf")) GTEST_SKIP() << "patchelf is not installed";
  }
};

TEST_F(LibraryBundle_, ATreeCarriesItsLibrariesAndLoaderAndRunsOnThem) {
  BundleTree tree;
  tree.buildNative();
  std::string originalProgram = readFile(tree.app() + "/bin/hello");
  PackPlan plan = planPack(tree.app(), "bin/hello");
  LibraryBundle bundle =
      bundleLibraries(tree.app(), plan, BundleOptions{"", tree.scratch / "staging"});

  for (const char* carried : {".zolvar-libs/ld-linux-x86-64.so.2", ".zolvar-libs/libc.so.6",
                              ".zolvar-libs/libstdc++.so.6", ".zolvar-libs/libm.so.6"}) {
    EXPECT_NE(entryNamed(plan, carried), nullptr) << carried;
  }
  // The tree's own library stays where it is, the only copy.
  EXPECT_EQ(entryNamed(plan, ".zolvar-libs/libgreet.so.1"), nullptr);
  EXPECT_EQ(entryNamed(plan, "lib/libgreet.so.1")->sourcePath, tree.app() + "/lib/libgreet.so.1");
  EXPECT_EQ(plan.entries[0].name, "bin/hello");
  EXPECT_TRUE(entryNamed(plan, ".zolvar-libs/ld-linux-x86-64.so.2")->executable);
  // Files that need no edit are packed from the tree.
  EXPECT_EQ(entryNamed(plan, "readme")->sourcePath, tree.app() + "/readme");
  EXPECT_EQ(entryNamed(plan, "bin/static")->sourcePath, tree.app() + "/bin/static");

  const PackEntry& program = plan.entries[0];
  ElfObject edited = readElfObject(program.sourcePath);
  // $ORIGIN is the directory of the object itself, here bin, so ../lib reaches the tree's own
  // libgreet.so.1 and ../.zolvar-libs the added libraries.
  EXPECT_EQ(edited.runpath, "$ORIGIN/../lib:$ORIGIN/../.zolvar-libs");
  // The field has a fixed size and holds a placeholder, so that the real path, known once the tree
  // is unpacked, can be written over it without moving anything in the file.
  EXPECT_EQ(edited.interpreterSize, INTERPRETER_FIELD_SIZE);
  EXPECT_EQ(edited.interpreter, INTERPRETER_PLACEHOLDER);
  EXPECT_EQ(readElfObject(plan.entries[0].sourcePath).needed,
            readElfObject(tree.app() + "/bin/hello").needed);
  EXPECT_EQ(readFile(tree.app() + "/bin/hello"), originalProgram) << "the tree was written";
  // An added library lies beside the added libraries it needs in turn, so its own directory is
  // enough.
  EXPECT_EQ(readElfObject(entryNamed(plan, ".zolvar-libs/libstdc++.so.6")->sourcePath).runpath,
            "$ORIGIN");

  InterpreterFillCursor fill;
  ASSERT_EQ(findInterpreterFillFrame(bundle.fillFrame.data(), bundle.fillFrame.size(), &fill),
            InterpreterFillStatus::Valid);
  EXPECT_EQ(std::string(fill.loaderName, fill.loaderNameLength),
            ".zolvar-libs/ld-linux-x86-64.so.2");
  EXPECT_EQ(fill.recordCount, 1u) << "only bin/hello starts through a loader";

  materialize(plan, bundle.fillFrame, tree.scratch / "run");
  // LD_LIBRARY_PATH is searched before DT_RUNPATH, and LD_PRELOAD maps further objects; either one
  // set in the caller's environment could change which libraries are used.
  ProcessResult run = runProcess({.argv = {tree.scratch / "run/bin/hello"},
                                  .unsetEnvironment = {"LD_LIBRARY_PATH", "LD_PRELOAD"}});
  EXPECT_TRUE(run.exitedWith(3)) << run.describe();
  EXPECT_EQ(run.out, "hello\nuid 0: root\ncarried libc: yes\n");
}

// The program finds its library through an absolute run path, where the file is a symbolic link.
// The library must be carried under the name the program needs, with the contents of the file
// behind the link, and the absolute path must be gone from the edited program.
TEST_F(LibraryBundle_, AnAbsoluteRunPathIsFollowedThroughLinksAndThenDropped) {
  BundleTree tree;
  const std::string& s = tree.scratch.path();
  makeDirectory(s + "/system/real");
  makeDirectory(s + "/system/lib");
  // -l:libgreet.so.1 asks the linker for that exact file name; plain -lgreet would look for
  // libgreet.so, which is not made here.
  compile("cd " + s +
          " && gcc -shared -fPIC -Wl,-soname,libgreet.so.1 -o system/real/libgreet.so.1.0 "
          "src/greet.c && ln -s ../real/libgreet.so.1.0 system/lib/libgreet.so.1 && g++ -pthread "
          "-o app/bin/hello src/main.cc -Lsystem/lib -l:libgreet.so.1 -Wl,-rpath," +
          s + "/system/lib");
  PackPlan plan = planPack(tree.app(), "bin/hello");
  LibraryBundle bundle = bundleLibraries(tree.app(), plan, BundleOptions{"", s + "/staging"});
  auto carried =
      std::find_if(bundle.added.begin(), bundle.added.end(),
                   [](const BundledLibrary& l) { return l.name == ".zolvar-libs/libgreet.so.1"; });
  ASSERT_NE(carried, bundle.added.end());
  // from is the resolved file, libgreet.so.1.0, while the entry keeps the needed name,
  // libgreet.so.1, since the loader searches by that one.
  EXPECT_EQ(carried->from, s + "/system/real/libgreet.so.1.0");
  EXPECT_FALSE(entryNamed(plan, ".zolvar-libs/libgreet.so.1")->isLink);
  EXPECT_EQ(readElfObject(plan.entries[0].sourcePath).runpath, "$ORIGIN/../.zolvar-libs");
  // -rpath becomes DT_RPATH or DT_RUNPATH depending on the linker's default, so the older tag must
  // be absent as well.
  EXPECT_FALSE(readElfObject(plan.entries[0].sourcePath).hasRpath);
}

// musl keeps its loader and C library in one file, so a program that needs nothing but libc and a
// library of the tree gets exactly one added file.
TEST_F(LibraryBundle_, AMuslProgramCarriesMuslsLoaderAlone) {
  if (!onPath("musl-gcc")) GTEST_SKIP() << "musl-gcc is not installed";
  BundleTree tree;
  compile("cd " + tree.scratch.path() +
          " && musl-gcc -shared -fPIC -Wl,-soname,libgreet.so.1 -o app/lib/libgreet.so.1 "
          "src/greet.c && printf '#include <stdio.h>\\nconst char* greeting(void);\\nint "
          "main(void) { puts(greeting()); return 4; }\\n' > src/m.c && musl-gcc -o app/bin/m "
          "src/m.c app/lib/libgreet.so.1");
  PackPlan plan = planPack(tree.app(), "bin/m");
  LibraryBundle bundle =
      bundleLibraries(tree.app(), plan, BundleOptions{"", tree.scratch / "staging"});
  ASSERT_EQ(bundle.added.size(), 1u);
  EXPECT_EQ(bundle.added[0].name, ".zolvar-libs/ld-musl-x86_64.so.1");
  materialize(plan, bundle.fillFrame, tree.scratch / "run");
  ProcessResult run = runProcess({.argv = {tree.scratch / "run/bin/m"}});
  EXPECT_TRUE(run.exitedWith(4)) << run.describe();
  EXPECT_EQ(run.out, "hello\n");
}

// The loader's configuration as the host's ldconfig reads it.
TEST(LoaderConfiguration, IncludesAreFollowedInOrderWithTheirGlobs) {
  ScratchDir scratch;
  // Covers comments, indentation, a relative glob and an absolute include in one file. The
  // directories of an include must appear at the place of its line, so /last comes after
  // everything from conf.d.
  writeFile(scratch / "ld.so.conf",
            "# comment\n/first\ninclude conf.d/*.conf\n  /last  # trailing\ninclude " +
                (scratch / "more.conf") + "\n");
  // b.conf is written before a.conf, yet /from-a is expected first: the order is that of the
  // sorted names, not of creation.
  writeFile(scratch / "conf.d/b.conf", "/from-b\n");
  // A relative include starts at the including file's directory, so this one means
  // conf.d/../nested.conf, beside ld.so.conf.
  writeFile(scratch / "conf.d/a.conf", "/from-a\ninclude ../nested.conf\n");
  writeFile(scratch / "conf.d/ignored.txt", "/not-read\n");
  writeFile(scratch / "nested.conf", "/nested\n");
  writeFile(scratch / "more.conf", "/old=libc5\nrelative/dir\n");
  EXPECT_EQ(readLoaderConfiguration(scratch / "ld.so.conf"),
            (std::vector<std::string>{"/first", "/from-a", "/nested", "/from-b", "/last", "/old"}));
  EXPECT_EQ(readLoaderConfiguration(scratch / "missing.conf"), std::vector<std::string>{});
}

TEST(LoaderConfiguration, ACrossTargetSearchesItsToolchainNotTheHost) {
  TargetLibraries arm = targetLibrariesFor("aarch64-linux-musl");
  EXPECT_EQ(arm.machine, ELF_MACHINE_AARCH64);
  EXPECT_NE(std::find(arm.glibcDirectories.begin(), arm.glibcDirectories.end(),
                      "/usr/aarch64-linux-gnu/lib"),
            arm.glibcDirectories.end());
  // On a host of another machine, a plain /lib64 or a line of its ld.so.conf in the list would
  // fail here, since those lead to the host's own libraries.
  for (const std::string& directory : arm.glibcDirectories) {
    EXPECT_NE(directory.find("aarch64"), std::string::npos) << directory;
  }
}

// The command as a user meets it: one line for each bad tree, nothing left.
struct CommandSetup {
  CommandSetup() {
    makeDirectory(tree.scratch / "out");
    makeDirectory(tree.scratch / "tmp");
  }

  // TMPDIR sends the command's temporary files into the scratch tmp directory, where a test can
  // look for leftovers. extra goes after the fixed arguments.
  ProcessResult pack(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments = {
        "pack",        tree.app(), "--program", "bin/hello", "--bundle-libraries",
        "--blob-only", "-o",       out()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments, {.setEnvironment = {{"TMPDIR", tree.scratch / "tmp"}}});
  }

  std::string out() const {
    return tree.scratch / "out/blob";
  }

  BundleTree tree;
};

// Each case spoils a tree that would otherwise pack, then expects status 1, one line on stderr
// that starts with the offending path, and neither output nor temporary files.
TEST_F(LibraryBundle_, ABadTreeFailsTheCommandWithOneLineAndLeavesNothing) {
  if (!onPath("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64 cross compiler";
  struct Case {
    const char* what;
    std::function<void(BundleTree&)> spoil;
    std::string message;  // the line after "zolvar: <app>/"
  };
  const std::vector<Case> cases = {
      {"missing library", [](BundleTree& t) { removeAll(t.app() + "/lib"); },
       "bin/hello: needs libgreet.so.1, which is neither in "},
      {"another machine's object",
       [](BundleTree& t) {
         // Nothing in the tree needs libarm.so; an object of the wrong machine is refused just for
         // being in the tree.
         compile("aarch64-linux-gnu-gcc -shared -fPIC -o " + t.app() + "/lib/libarm.so " +
                 (t.scratch / "src/greet.c"));
       },
       "lib/libarm.so: an ELF object for AArch64, not for x86-64 (the target's machine)"},
      {"setuid file", [](BundleTree& t) { chmod((t.app() + "/bin/static").c_str(), 04755); },
       "bin/static: setuid file: --bundle-libraries refuses it, since the loader ignores $ORIGIN "
       "for it"},
      {"setgid file", [](BundleTree& t) { chmod((t.app() + "/readme").c_str(), 02644); },
       "readme: setgid file: --bundle-libraries refuses it, since the loader ignores $ORIGIN "
       "for it"},
      {"the reserved name",
       [](BundleTree& t) { writeFile(t.app() + "/.zolvar-libs/libc.so.6", "mine"); },
       ".zolvar-libs/libc.so.6: name reserved for the libraries that --bundle-libraries adds"},
  };
  for (const Case& c : cases) {
    // A fresh setup each time, since spoil changes the tree for good. The build comes before
    // spoil: some cases remove or change files that it makes, and without app/lib the link itself
    // would fail.
    CommandSetup setup;
    setup.tree.buildNative();
    c.spoil(setup.tree);
    ProcessResult result = setup.pack();
    EXPECT_TRUE(result.exitedWith(1)) << c.what << "\n" << result.describe();
    std::string expected = "zolvar: " + setup.tree.app() + "/" + c.message;
    // Compares just the beginning, because the message for the missing library goes on after
    // "neither in " with text that is not spelled out in the case.
    EXPECT_EQ(result.err.compare(0, expected.size(), expected), 0) << c.what << "\n" << result.err;
    EXPECT_EQ(result.errLines().size(), 1u) << c.what;
    EXPECT_EQ(listDirectory(setup.tree.scratch / "out"), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(listDirectory(setup.tree.scratch / "tmp"), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(LibraryBundle_, PackingTwiceGivesTheSameBytesAndOneSummaryLine) {
  CommandSetup setup;
  setup.tree.buildNative();
  ProcessResult first = setup.pack();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  EXPECT_EQ(first.out.compare(0, 8, "bundled "), 0) << first.out;
  EXPECT_NE(first.out.find("; largest "), std::string::npos) << first.out;
  std::string bytes = readFile(setup.out());
  ProcessResult second = setup.pack({"--quiet"});
  ASSERT_TRUE(second.exitedWith(0)) << second.describe();
  EXPECT_EQ(second.out, "");
  // EXPECT_TRUE on the comparison keeps a failure from printing two whole blobs, as EXPECT_EQ
  // would.
  EXPECT_TRUE(readFile(setup.out()) == bytes) << "packing is not reproducible";
  ProcessResult verified = runTool({"verify", setup.out()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  // A fill record moved onto the next entry, too short for the field, is refused.
  std::string damaged = bytes;
  size_t fill = damaged.find("ZINT");
  ASSERT_NE(fill, std::string::npos);
  // In the blob the frame is a head, the loader's name, the record count and then the records. The
  // name has no fixed length, so its length is part of the offset of the first record.
  size_t records = fill + INTERPRETER_FILL_HEAD_SIZE + strlen(".zolvar-libs/ld-linux-x86-64.so.2") +
                   INTERPRETER_FILL_COUNT_SIZE;
  damaged[records] = static_cast<char>(damaged[records] + 1);
  writeFile(setup.out(), damaged);
  ProcessResult refused = runTool({"verify", setup.out()});
  EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
  EXPECT_NE(refused.err.find("interpreter fill frame does not match the manifest"),
            std::string::npos)
      << refused.err;
  writeFile(setup.out(), bytes);
  ProcessResult listed = runTool({"list", "--json", setup.out()});
  EXPECT_NE(listed.out.find("\"name\":\"bin/hello\",\"target\":null,\"interpreter\":{\"offset\":"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\"name\":\".zolvar-libs/ld-linux-x86-64.so.2\",\"target\":null,"
                            "\"loader\":true}"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("\"name\":\"bin/static\",\"target\":null,\"interpreter\""),
            std::string::npos);
}

// The extracted programs hold the extracted loader's path, which must not
// be what the repacked launchers start on: the extracted tree is gone when
// they run.
TEST_F(LibraryBundle_, AnExtractedTreePacksAgainWithOrWithoutBundlingAndRunsOnItsLoader) {
  BundleTree tree;
  tree.buildNative();
  const std::vector<std::string> spec = {"--spec", tree.scratch / "run-{PID}"};
  std::vector<std::string> bundling = spec;
  bundling.push_back("--bundle-libraries");
  ASSERT_TRUE(packLauncher(tree.app(), "bin/hello", tree.scratch / "first", bundling));
  const std::string extracted = tree.scratch / "extracted";
  ProcessResult written = runTool({"extract", tree.scratch / "first", extracted});
  ASSERT_TRUE(written.exitedWith(0)) << written.describe();

  struct Case {
    // what is also the file name of the launcher made for the case, used again by the extract step
    // and the final loop.
    const char* what;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {{"kept as it is", spec}, {"bundled anew", bundling}};
  for (const Case& c : cases) {
    ASSERT_TRUE(packLauncher(extracted, "bin/hello", tree.scratch / c.what, c.options)) << c.what;
  }
  // Bundled anew, the edited objects keep the interpreter field and run path
  // that the first pack gave them: they do not grow with each repack.
  ProcessResult again = runTool({"extract", tree.scratch / "bundled anew", tree.scratch / "again"});
  ASSERT_TRUE(again.exitedWith(0)) << again.describe();
  for (const char* name : {"bin/hello", "lib/libgreet.so.1"}) {
    EXPECT_EQ(readFile(tree.scratch / ("again/" + std::string(name))).size(),
              readFile(extracted + "/" + name).size())
        << name;
  }
  // Kept as it is, files whose ELF headers are cut short are packed as they
  // are; a loader cut short is not one to start the programs on.
  std::string program = readFile(extracted + "/bin/hello");
  // An ELF64 header has 64 bytes and a program header 56. 12 bytes end inside the ELF header; 100
  // bytes hold it whole but leave room for just 36 bytes of a program header, so the table is cut.
  const std::vector<std::pair<std::string, std::string>> cut = {
      {"lib/cut-header.so", program.substr(0, 12)},
      {"lib/cut-segments.so", program.substr(0, 100)}};
  for (const auto& [name, bytes] : cut) writeFile(extracted + "/" + name, bytes);
  ASSERT_TRUE(packLauncher(extracted, "bin/hello", tree.scratch / "with cut files", spec));
  ProcessResult unpacked =
      runTool({"extract", tree.scratch / "with cut files", tree.scratch / "unpacked"});
  ASSERT_TRUE(unpacked.exitedWith(0)) << unpacked.describe();
  for (const auto& [name, bytes] : cut) {
    EXPECT_TRUE(readFile(tree.scratch / ("unpacked/" + name)) == bytes) << name;
  }
  const std::string loader = extracted + "/.zolvar-libs/ld-linux-x86-64.so.2";
  // Cut to the same length as cut-segments.so, but as the loader it must be refused, not packed as
  // a plain file. The launchers for the final loop were made above, from the intact loader.
  writeFile(loader, readFile(loader).substr(0, 100), 0755);
  ProcessResult refused = runTool(
      {"pack", extracted, "--program", "bin/hello", "--blob-only", "-o", tree.scratch / "refused"});
  EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
  EXPECT_EQ(refused.err,
            "zolvar: " + loader + ": truncated ELF file (program headers cut short)\n");
  removeAll(extracted);
  for (const Case& c : cases) {
    ProcessResult run = runProcess(
        {.argv = {tree.scratch / c.what}, .unsetEnvironment = {"LD_LIBRARY_PATH", "LD_PRELOAD"}});
    EXPECT_TRUE(run.exitedWith(3)) << c.what << "\n" << run.describe();
    EXPECT_EQ(run.out, "hello\nuid 0: root\ncarried libc: yes\n") << c.what;
  }
}

TEST_F(LibraryBundle_, ACrossTreeCarriesTheTargetsLoaderAndLibraries) {
  if (!onPath("aarch64-linux-gnu-g++")) GTEST_SKIP() << "no aarch64 cross compiler";
  CommandSetup setup;
  const std::string& s = setup.tree.scratch.path();
  compile("cd " + s +
          " && aarch64-linux-gnu-gcc -shared -fPIC -Wl,-soname,libgreet.so.1 -o "
          "app/lib/libgreet.so.1 src/greet.c && aarch64-linux-gnu-g++ -pthread -o app/bin/hello "
          "src/main.cc app/lib/libgreet.so.1");
  // The triple names musl while the objects are linked against glibc; the loader to carry follows
  // from the objects, ld-linux-aarch64.so.1, not from the triple's last part.
  ProcessResult packed = setup.pack({"--target", "aarch64-linux-musl"});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  ProcessResult listed = runTool({"list", setup.out()});
  for (const char* carried : {".zolvar-libs/ld-linux-aarch64.so.1", ".zolvar-libs/libc.so.6",
                              ".zolvar-libs/libstdc++.so.6"}) {
    EXPECT_NE(listed.out.find(carried), std::string::npos) << carried << "\n" << listed.out;
  }
  // The host's objects are another machine's for this target.
  ProcessResult native = setup.pack({"--target", "x86_64-linux-musl"});
  // The tree still holds the AArch64 objects, and asking for x86-64 must refuse them. The text is
  // looked for anywhere in the output, so the check does not depend on which object is met first.
  EXPECT_TRUE(native.exitedWith(1)) << native.describe();
  EXPECT_NE(native.err.find("an ELF object for AArch64, not for x86-64"), std::string::npos)
      << native.err;
}

}  // namespace
}  // namespace zolvar::test

/*
 * Checks launcher linking at three depths. One test feeds the generated assembly to a real
 * compiler and reads the sections back from the object file. The lookup tests write link
 * descriptors into a made-up runtime directory and compare the parsed result or the error. The
 * fixture tests run the tool as a child process on a small application tree, then run the
 * launchers it makes. Those need the built runtime and are skipped without it, and they point
 * TMPDIR into the scratch directory so that leftovers can be seen.
 */
#include "tool/launcher_linker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "format/payload_format.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/pack_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/progress_line.h"
#include "tool/tool_error.h"

namespace zolvar::test {
namespace {

namespace fs = std::filesystem;

// The descriptor serves only to find the section's offset and size; the bytes are then cut out of
// a separate read of the whole file.
std::string sectionBytes(const std::string& path, const std::string& name) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  FileRegion region = findElfSection(fd.get(), path, name);
  return readFile(path).substr(region.offset, region.size);
}

TEST(PayloadAssembly, TheAssemblerPlacesBlobLengthAndTemplateExactly) {
  ScratchDir scratch;
  // Quotes, backslashes and a control byte in the path must survive quoting.
  fs::path blobDir = scratch / "odd \"dir\" \\ with\tbytes";
  fs::create_directories(blobDir);
  std::string blobPath = (blobDir / "blob").string();
  // The explicit length 12 keeps the leading NUL and takes in the literal's own terminator: three
  // odd bytes, a blank, seven letters and a NUL. With the prefix the blob has 15 bytes, and
  // handling it as a C string anywhere would cut it short.
  std::string blob = "QOV" + std::string("\0\x01\xff payload", 12);
  writeFile(blobPath, blob);
  std::string source = scratch / "payload.S";
  std::string object = scratch / "payload.o";
  writeFile(source, payloadAssembly(blobPath, blob.size(), "/t/\xc3\xa9-{PID}"));
  // The two words after the script become $0 and $1, so the paths need no shell quoting. CC is
  // left unquoted so that a value with flags splits into words, as the linker code splits it.
  ProcessResult assembled =
      runProcess({.argv = {"/bin/sh", "-c", "exec ${CC:-cc} -c \"$0\" -o \"$1\"", source, object}});
  ASSERT_EQ(assembled.exitCode, 0) << assembled.err;

  std::string payloadSection = sectionBytes(object, PAYLOAD_SECTION_NAME);
  EXPECT_EQ(payloadSection, blob);
  unsigned char length[8];
  storeLittleEndian64(length, blob.size());
  // Equality over the whole section also shows that nothing follows the template: the cache key
  // and the child's argument zero go to .rodata.zolvar.key. For the 15-byte blob the length is 0f
  // and seven zero bytes.
  EXPECT_EQ(sectionBytes(object, ".rodata.zolvar"),
            std::string(reinterpret_cast<char*>(length), 8) + "/t/\xc3\xa9-{PID}" + '\0');
}

TEST(RuntimeLookup, ReadsTheDescriptorAndNeedsEveryFileItNames) {
  ScratchDir scratch;
  const std::string root = scratch / "rt";
  const std::string dir = root + "/aarch64-linux-musl";
  makeFakeRuntime(root, "aarch64-linux-musl");
  // An empty file will do, since the lookup only asks whether a named word is a regular file.
  writeFile(dir + "/start.o", "");
  // Covers what the parser must skip or tolerate: a comment, an empty line, a doubled blank and a
  // tab between words. The key ends at the first blank and the rest is split on any whitespace.
  writeFile(dir + "/link.conf",
            "# comment\n"
            "driver aarch64-linux-gnu-gcc\n"
            "before -static-pie  start.o\n"
            "archives libzolvar_main.a \t libzstd.a\n"
            "\n"
            "after -lgcc start.o\n");
  RuntimeFiles files = findRuntime(root, "aarch64-linux-musl");
  EXPECT_EQ(files.target, "aarch64-linux-musl");
  EXPECT_EQ(files.directory, dir);
  EXPECT_EQ(files.driver, "aarch64-linux-gnu-gcc");
  EXPECT_EQ(files.before, (std::vector<std::string>{"-static-pie", dir + "/start.o"}));
  EXPECT_EQ(files.archives,
            (std::vector<std::string>{dir + "/libzolvar_main.a", dir + "/libzstd.a"}));
  EXPECT_EQ(files.after, (std::vector<std::string>{"-lgcc", dir + "/start.o"}));

  // Each descriptor has one defect; libzstd.a exists, as the lookup above showed, so it is not the
  // cause. A missing driver or archives line is noticed only after the last line is read, the
  // others at the line itself.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"a named file is missing", "driver cc\narchives libnone.a\n"},
      {"a file outside the directory", "driver cc\narchives ../libzstd.a\n"},
      {"no driver", "archives libzstd.a\n"},
      {"two drivers", "driver cc gcc\narchives libzstd.a\n"},
      {"no archives", "driver cc\n"},
      {"an unknown key", "driver cc\narchives libzstd.a\nflags -lm\n"},
  };
  for (const auto& [what, descriptor] : damaged) {
    writeFile(dir + "/link.conf", descriptor);
    try {
      findRuntime(root, "aarch64-linux-musl");
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining descriptors are still tried.
      ADD_FAILURE() << what << ": accepted";
    } catch (const ToolError& error) {
      EXPECT_EQ(std::string(error.what()), "runtime not found in " + dir) << what;
    }
  }
}

// Launchers built from the runtime of this build tree.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZOLVAR_RUNTIME_BUILT
    // Skipping in SetUp also keeps the test body from running.
    GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
    makeDirectory(scratch / "tmp");
    // Reads a file through a link, reports its arguments and exits with 7.
    writeFile(scratch / "app/bin/start",
              "#!/bin/sh\n"
              "printf 'args:%s\\n' \"$*\"\n"
              "cat \"$(dirname \"$0\")/../current\"\n"
              "exit 7\n",
              0755);
    writeFile(scratch / "app/share/message", "from the payload\n");
    makeLink(scratch / "app/current", "share/message");
    // An empty directory is not stored, which gives the warning that the pack test expects.
    makeDirectory(scratch / "app/var/empty");
  }

  // Runs argv, if given, with TMPDIR in the scratch directory.
  ProcessOptions withTemp(std::vector<std::string> argv = {}) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.setEnvironment["TMPDIR"] = scratch / "tmp";
    return options;
  }

  ProcessResult pack(const std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{
        "pack",   scratch / "app",        "--program", "bin/start", "-o", out,
        "--spec", "{TEMP}/unpacked-{PID}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments, withTemp());
  }

  // The framework makes a new fixture object for each test, so no test sees another's files.
  ScratchDir scratch;
};

TEST_F(LauncherTest, PackBuildsARunnableLauncherAndReportsOneLine) {
  std::string out = scratch / "launcher";
  ProcessResult packed = pack(out);
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  std::string start = readFile(scratch / "app/bin/start");
  // Bytes out are the whole blob linked into the launcher.
  size_t contentBytes = start.size() + 17;
  size_t blobLength = sectionBytes(out, PAYLOAD_SECTION_NAME).size();
  std::string head =
      "packed 3 entries, " + formatSize(contentBytes) + " into " + formatSize(blobLength) + " (";
  std::string tail = " -> " + out + "\n";
  ASSERT_EQ(packed.out.rfind(head, 0), 0u) << packed.out;
  // Without this, the size subtractions below could wrap around on short output and substr would
  // throw.
  ASSERT_GE(packed.out.size(), head.size() + tail.size());
  EXPECT_EQ(packed.out.substr(packed.out.size() - tail.size()), tail) << packed.out;
  std::string middle =
      packed.out.substr(head.size(), packed.out.size() - head.size() - tail.size());
  double percent = 0;
  double seconds = 0;
  // The count of 2 says nothing about the text after the second number or the number of decimals.
  // Printing the values again and comparing settles both: "41.30%" would scan but come back as
  // "41.3%".
  ASSERT_EQ(sscanf(middle.c_str(), "%lf%%) in %lf s", &percent, &seconds), 2) << packed.out;
  char formatted[128];
  snprintf(formatted, sizeof formatted, "%.1f%%) in %.1f s", percent, seconds);
  EXPECT_EQ(middle, formatted);
  EXPECT_EQ(packed.err, "zolvar: warning: 1 empty directory not stored\n");
  struct stat status;
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(listDirectory(scratch / "tmp"), std::vector<std::string>{});

  ProcessResult listed = runTool({"list", out});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  // A link's size is the length of its target, 13 for share/message, and is not part of the
  // content bytes counted above.
  EXPECT_EQ(listed.out, "x\t" + std::to_string(start.size()) + "\tbin/start\n" +
                            "l\t13\tcurrent -> share/message\n"
                            "-\t17\tshare/message\n");

  ProcessResult launched = runProcess(withTemp({out, "one", "two"}));
  EXPECT_EQ(launched.exitCode, 7) << launched.err;
  EXPECT_EQ(launched.out, "args:one two\nfrom the payload\n");
  // The launcher removes what it unpacked.
  EXPECT_EQ(listDirectory(scratch / "tmp"), std::vector<std::string>{});
}

TEST_F(LauncherTest, BlobOnlyThenLinkMakesWhatPackMakes) {
  std::string blob = scratch / "app.blob";
  ProcessResult written = runTool(
      {"pack", scratch / "app", "--program", "bin/start", "--blob-only", "-o", blob, "--quiet"},
      withTemp());
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out + written.err, "");
  struct stat status;
  ASSERT_EQ(stat(blob.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u) << "a blob is no program";
  ProcessResult verified = runTool({"verify", blob});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;

  std::string linked = scratch / "linked";
  ProcessResult link =
      runTool({"link", blob, "-o", linked, "--spec", "{TEMP}/unpacked-{PID}"}, withTemp());
  ASSERT_EQ(link.exitCode, 0) << link.err;
  std::string packed = scratch / "packed";
  ASSERT_EQ(pack(packed, {"--quiet"}).exitCode, 0);
  // The two launchers have different output names and are linked in separate runs, so equal bytes
  // show that neither the output path nor a work directory gets into the file.
  EXPECT_EQ(readFile(linked), readFile(packed));
  EXPECT_EQ(runProcess(withTemp({linked, "x"})).out, "args:x\nfrom the payload\n");
}

// A wrong blob and an unknown placeholder pass through linking untouched and come to light only
// when the launcher runs, whose error must quote the template.
TEST_F(LauncherTest, LinkTakesBlobAndTemplateUnchecked) {
  std::string blob = "QOX this is no payload at all";
  writeFile(scratch / "bad.blob", blob);
  std::string out = scratch / "launcher";
  ProcessResult linked =
      runTool({"link", scratch / "bad.blob", "-o", out, "--spec", "/x/{NOPE}"}, withTemp());
  ASSERT_EQ(linked.exitCode, 0) << linked.err;
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(sectionBytes(out, PAYLOAD_SECTION_NAME), blob);

  ProcessResult launched = runProcess(withTemp({out}));
  EXPECT_NE(launched.exitCode, 0);
  EXPECT_NE(launched.err.find("/x/{NOPE}"), std::string::npos) << launched.err;
}

TEST_F(LauncherTest, LinkReplacesAnExistingOutput) {
  std::string out = scratch / "launcher";
  writeFile(out, "old contents");
  writeFile(scratch / "blob", "QOV");
  ProcessResult linked = runTool({"link", scratch / "blob", "-o", out}, withTemp());
  ASSERT_EQ(linked.exitCode, 0) << linked.err;
  EXPECT_EQ(sectionBytes(out, PAYLOAD_SECTION_NAME), "QOV");
  // The full listing shows that linking leaves no extra file beside the output; app and tmp come
  // from SetUp.
  EXPECT_EQ(listDirectory(scratch.path()),
            (std::vector<std::string>{"app", "blob", "launcher", "tmp"}));
}

// An empty root is resolved from /proc/self/exe, here the test program. The result still contains
// "/../", so the directories are compared by identity and not as strings.
TEST(RuntimeLookup, DefaultIsTheLibDirectoryBesideTheTool) {
#ifndef ZOLVAR_RUNTIME_BUILT
  GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
  // The test program lives beside the tool, so it finds the same runtime.
  EXPECT_TRUE(
      fs::equivalent(findRuntime("").directory, std::string(runtimeDir()) + "/" + DEFAULT_TARGET));
}

}  // namespace
}  // namespace zolvar::test

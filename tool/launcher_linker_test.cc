#include "tool/launcher_linker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/test_support.h"
#include "tool/tool_error.h"

namespace {

namespace fs = std::filesystem;

std::string sectionBytes(const std::string& path, const std::string& name) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  FileRegion region = findElfSection(fd.get(), path, name);
  return readWholeFile(path).substr(region.offset, region.size);
}

TEST(PayloadAssembly, TheAssemblerPlacesBlobLengthAndTemplateExactly) {
  ScratchDir scratch;
  // Quotes, backslashes and a control byte in the path must survive quoting.
  fs::path blobDir = scratch.at("odd \"dir\" \\ with\tbytes");
  fs::create_directories(blobDir);
  std::string blobPath = (blobDir / "blob").string();
  std::string blob = "QOV" + std::string("\0\x01\xff payload", 12);
  writeWholeFile(blobPath, blob);
  std::string source = scratch.at("payload.S");
  std::string object = scratch.at("payload.o");
  writeWholeFile(source, payloadAssembly(blobPath, blob.size(), "/t/\xc3\xa9-{PID}"));
  ToolRun assembled =
      runProgram({"/bin/sh", "-c", "exec ${CC:-cc} -c \"$0\" -o \"$1\"", source, object});
  ASSERT_EQ(assembled.status, 0) << assembled.err;

  std::string payloadSection = sectionBytes(object, PAYLOAD_SECTION_NAME);
  EXPECT_EQ(payloadSection, blob);
  unsigned char length[8];
  writeLittleEndian64(length, blob.size());
  EXPECT_EQ(sectionBytes(object, ".rodata.zolvar"),
            std::string(reinterpret_cast<char*>(length), 8) + "/t/\xc3\xa9-{PID}" + '\0');
}

TEST(RuntimeLookup, NeedsEveryFileAndSplitsLinkFlagsOnBlanks) {
  ScratchDir scratch;
  std::string runtime = scratch.at("rt");
  makeFakeRuntime(runtime);
  writeWholeFile(runtime + "/link-flags", "  -fsanitize=address \t -lm  \n-ignored-second-line\n");
  RuntimeFiles files = findRuntime(runtime);
  EXPECT_EQ(files.archives,
            (std::vector<std::string>{runtime + "/libzolvar_main.a",
                                      runtime + "/libzolvar_runtime.a", runtime + "/libzstd.a"}));
  EXPECT_EQ(files.linkFlags, (std::vector<std::string>{"-fsanitize=address", "-lm"}));

  writeWholeFile(runtime + "/link-flags", "");
  EXPECT_EQ(findRuntime(runtime).linkFlags, std::vector<std::string>{});
  fs::remove(runtime + "/libzolvar_main.a");
  fs::create_directory(runtime + "/libzolvar_main.a");
  try {
    findRuntime(runtime);
    ADD_FAILURE() << "a directory in place of an archive was accepted";
  } catch (const ToolError& error) {
    EXPECT_EQ(std::string(error.what()), "runtime not found in " + runtime);
  }
}

// Launchers built from the runtime of this build tree.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZOLVAR_RUNTIME_BUILT
    GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
    scratch.makeDirectory("tmp");
    // Reads a file through a link, reports its arguments and exits with 7.
    scratch.writeFile("app/bin/start",
                      "#!/bin/sh\n"
                      "printf 'args:%s\\n' \"$*\"\n"
                      "cat \"$(dirname \"$0\")/../current\"\n"
                      "exit 7\n",
                      0755);
    scratch.writeFile("app/share/message", "from the payload\n");
    scratch.makeLink("app/current", "share/message");
    scratch.makeDirectory("app/var/empty");
  }

  RunOptions withTemp() const {
    RunOptions options;
    options.environment["TMPDIR"] = scratch.at("tmp");
    return options;
  }

  ToolRun pack(const std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{
        "pack",   scratch.at("app"),      "--program", "bin/start", "-o", out,
        "--spec", "{TEMP}/unpacked-{PID}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments, withTemp());
  }

  ScratchDir scratch;
};

TEST_F(LauncherTest, PackBuildsARunnableLauncherAndReportsOneLine) {
  std::string out = scratch.at("launcher");
  ToolRun packed = pack(out);
  ASSERT_EQ(packed.status, 0) << packed.err;
  std::string start = readWholeFile(scratch.at("app/bin/start"));
  std::string head = "packed 3 entries, " + std::to_string(start.size() + 17) + " bytes into ";
  std::string tail = " -> " + out + "\n";
  ASSERT_EQ(packed.out.rfind(head, 0), 0u) << packed.out;
  ASSERT_GE(packed.out.size(), head.size() + tail.size());
  EXPECT_EQ(packed.out.substr(packed.out.size() - tail.size()), tail) << packed.out;
  std::string middle =
      packed.out.substr(head.size(), packed.out.size() - head.size() - tail.size());
  // Bytes out are the whole blob linked into the launcher.
  unsigned long long blobLength = 0;
  double percent = 0;
  double seconds = 0;
  ASSERT_EQ(sscanf(middle.c_str(), "%llu bytes (%lf%%) in %lf s", &blobLength, &percent, &seconds),
            3)
      << packed.out;
  char formatted[128];
  snprintf(formatted, sizeof formatted, "%llu bytes (%.1f%%) in %.1f s", blobLength, percent,
           seconds);
  EXPECT_EQ(middle, formatted);
  EXPECT_EQ(blobLength, sectionBytes(out, PAYLOAD_SECTION_NAME).size());
  EXPECT_EQ(packed.err, "zolvar: warning: " + scratch.at("app/var/empty") +
                            ": empty directory is not stored\n");
  struct stat status;
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(listDirectory(scratch.at("tmp")), std::vector<std::string>{});

  ToolRun listed = runTool({"list", out});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "x\t" + std::to_string(start.size()) + "\tbin/start\n" +
                            "l\t13\tcurrent -> share/message\n"
                            "-\t17\tshare/message\n");

  ToolRun launched = runProgram({out, "one", "two"}, withTemp());
  EXPECT_EQ(launched.status, 7) << launched.err;
  EXPECT_EQ(launched.out, "args:one two\nfrom the payload\n");
  // The launcher removes what it unpacked.
  EXPECT_EQ(listDirectory(scratch.at("tmp")), std::vector<std::string>{});
}

TEST_F(LauncherTest, LauncherNeedsOnlyTheCLibrary) {
  if (!findRuntime(ZOLVAR_RUNTIME_PATH).linkFlags.empty()) {
    GTEST_SKIP() << "a runtime built with extra link flags brings its own libraries";
  }
  std::string out = scratch.at("launcher");
  ASSERT_EQ(pack(out).status, 0);
  ToolRun ldd = runProgram({"/usr/bin/ldd", out});
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  std::istringstream lines(ldd.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    bool allowed = line.find("linux-vdso.so") != std::string::npos ||
                   line.find("libc.so.6") != std::string::npos ||
                   line.find("ld-linux-x86-64.so") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
  EXPECT_GT(count, 0);
}

TEST_F(LauncherTest, PackingTwiceGivesTheSameLauncher) {
  ASSERT_EQ(pack(scratch.at("first")).status, 0);
  ASSERT_EQ(pack(scratch.at("second"), {"--level", "19", "--window-log", "23"}).status, 0);
  EXPECT_EQ(readWholeFile(scratch.at("first")), readWholeFile(scratch.at("second")));
}

TEST_F(LauncherTest, LinkTakesBlobAndTemplateUnchecked) {
  std::string blob = "QOX this is no payload at all";
  scratch.writeFile("bad.blob", blob);
  std::string out = scratch.at("launcher");
  ToolRun linked =
      runTool({"link", scratch.at("bad.blob"), "-o", out, "--spec", "/x/{NOPE}"}, withTemp());
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(sectionBytes(out, PAYLOAD_SECTION_NAME), blob);

  ToolRun launched = runProgram({out}, withTemp());
  EXPECT_NE(launched.status, 0);
  EXPECT_NE(launched.err.find("/x/{NOPE}"), std::string::npos) << launched.err;
}

TEST_F(LauncherTest, LinkReplacesAnExistingOutput) {
  std::string out = scratch.at("launcher");
  writeWholeFile(out, "old contents");
  scratch.writeFile("blob", "QOV");
  ToolRun linked = runTool({"link", scratch.at("blob"), "-o", out}, withTemp());
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(sectionBytes(out, PAYLOAD_SECTION_NAME), "QOV");
  EXPECT_EQ(listDirectory(scratch.path()),
            (std::vector<std::string>{"app", "blob", "launcher", "tmp"}));
}

TEST(RuntimeLookup, DefaultIsTheLibDirectoryBesideTheTool) {
#ifndef ZOLVAR_RUNTIME_BUILT
  GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
  // The test program lives beside the tool, so it finds the same runtime.
  EXPECT_TRUE(fs::equivalent(findRuntime("").directory, ZOLVAR_RUNTIME_PATH));
}

}  // namespace

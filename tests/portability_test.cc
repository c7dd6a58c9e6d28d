// Launchers built here run elsewhere: the default one in a minimal Debian 11
// root (glibc 2.31, older than what this machine builds against) and in a
// root that has musl and busybox but no glibc at all, and the aarch64 musl
// one in both under qemu. Each root is made once and kept in the build tree;
// a run in it mounts /proc there and unmounts it again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/userland_support.h"

namespace zolvar::test {
namespace {

const std::string HELLO_LINE = "Hello from inside the launcher.";

// The hello example packed for `target`, with the default template.
std::string packHello(const ScratchDir& scratch, const std::string& target) {
  const std::string out = scratch / ("hello-" + target);
  if (!packLauncher(std::string(sourceDir()) + "/examples/hello", "hello", out,
                    {"--level", "3", "--target", target})) {
    return {};
  }
  return out;
}

// What the example prints for the arguments `one` and `two two`, and its
// end: every file read, exit status 0.
void expectHelloRan(const ProcessResult& r, const std::string& where) {
  EXPECT_TRUE(r.exitedWith(0)) << where << ": " << r.describe();
  EXPECT_NE(r.out.find("arguments (2):\n  [one]\n  [two two]\n"), std::string::npos)
      << where << ": " << r.out;
  EXPECT_NE(r.out.find(HELLO_LINE), std::string::npos) << where << ": " << r.out;
  EXPECT_EQ(r.err, "") << where;
}

TEST(Aarch64Launchers, RunUnderQemuHere) {
  const std::string qemu = qemuPath();
  if (qemu.empty())
    GTEST_SKIP() << "no qemu-aarch64-static: the build could not fetch qemu-user-static";
  struct Row {
    const char* target;
    // A glibc launcher starts through the cross toolchain's loader, named
    // directly: with qemu's -L every absolute path the launcher opens
    // would lead into the cross sysroot, and its tree would be made there.
    std::vector<std::string> loader;
  };
  const std::vector<Row> rows = {{"aarch64-linux-musl", {}},
                                 {"aarch64-linux-gnu",
                                  {"/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1",
                                   "--library-path", "/usr/aarch64-linux-gnu/lib"}}};
  ScratchDir scratch;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    if (!targetBuilt(row.target)) {
      std::cout << "no runtime for " << row.target << " was built: not run\n";
      continue;
    }
    const std::string launcher = packHello(scratch, row.target);
    ASSERT_FALSE(launcher.empty());
    std::vector<std::string> argv = {qemu};
    argv.insert(argv.end(), row.loader.begin(), row.loader.end());
    argv.insert(argv.end(), {launcher, "one", "two two"});
    expectHelloRan(runQuietly(argv), row.target);
    ProcessResult verified = runTool({"verify", launcher});
    EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  }
}

// Without HOME, {HOME} is the user's entry in the password database: with
// musl that is /etc/passwd alone, with glibc whatever NSS says. A user
// without an entry gets the expansion failure from both.
TEST(HomeWithoutTheVariable, ComesFromThePasswordEntryInEveryCLibrary) {
  constexpr uid_t UID_WITHOUT_ENTRY = 54321;
  ScratchDir scratch;
  chmod(scratch.path().c_str(), 0755);
  writeFile(scratch / "app/run", "#!/bin/sh\necho \"dir=$(dirname \"$0\")\"\n", 0755);
  struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr) << "the test's own user has no password entry";
  const std::string home = entry->pw_dir;
  for (const char* target : {"x86_64-linux-musl", "x86_64-linux-gnu"}) {
    SCOPED_TRACE(target);
    const std::string launcher = scratch / (std::string("launcher-") + target);
    ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher,
                             {"--spec", "{HOME}/.zolvar-home-test-{PID}", "--target", target}));
    ProcessOptions options{.argv = {launcher}, .unsetEnvironment = {"HOME"}};
    ProcessResult found = runProcess(options);
    EXPECT_TRUE(found.exitedWith(0)) << found.describe();
    EXPECT_EQ(found.out.rfind("dir=" + home + "/.zolvar-home-test-", 0), 0u) << found.out;

    if (geteuid() != 0 || getpwuid(UID_WITHOUT_ENTRY) != nullptr) {
      std::cout << "not root, or uid " << UID_WITHOUT_ENTRY << " has an entry: the case "
                << "without an entry is not run\n";
      continue;
    }
    options.asUser = UID_WITHOUT_ENTRY;
    ProcessResult missing = runProcess(options);
    EXPECT_TRUE(missing.killedBy(SIGABRT)) << missing.describe();
    EXPECT_EQ(missing.err,
              "Error, couldn't runtime expand spec '{HOME}/.zolvar-home-test-{PID}'.\n");
  }
}

class OtherUserland : public ::testing::TestWithParam<Userland> {};

TEST_P(OtherUserland, LaunchersBuiltHereRunAndCleanUp) {
  const Userland& userland = GetParam();
  if (sanitizerBuild()) GTEST_SKIP() << "a sanitized build tests its glibc launchers here only";
  if (const std::string reason = rootsUnusable(); !reason.empty()) GTEST_SKIP() << reason;
  std::string root;
  if (const std::string reason = prepareRoot(userland, root); !reason.empty()) {
    GTEST_SKIP() << reason;
  }

  ScratchDir scratch;
  struct Run {
    std::string target;
    bool underQemu;
  };
  std::vector<Run> runs = {{"x86_64-linux-musl", false}};
  const std::string qemu = qemuPath();
  if (qemu.empty() || !targetBuilt("aarch64-linux-musl")) {
    std::cout << "qemu-aarch64-static or the aarch64-linux-musl runtime is missing: "
                 "the aarch64 launcher is not run\n";
  } else {
    runs.push_back({"aarch64-linux-musl", true});
  }
  const std::string place = root + "/opt/zolvar-test";
  runQuietly({"/bin/rm", "-rf", place});
  makeDirectory(place);
  if (!qemu.empty()) {
    ProcessResult copied = runQuietly({"/bin/cp", qemu, place + "/qemu-aarch64-static"});
    ASSERT_TRUE(copied.exitedWith(0)) << copied.describe();
  }

  {
    ProcMount proc(root);
    ASSERT_TRUE(proc.mounted());
    for (const Run& run : runs) {
      SCOPED_TRACE(run.target);
      const std::string launcher = packHello(scratch, run.target);
      ASSERT_FALSE(launcher.empty());
      ProcessResult copied = runQuietly({"/bin/cp", launcher, place + "/hello"});
      ASSERT_TRUE(copied.exitedWith(0)) << copied.describe();
      std::vector<std::string> argv;
      if (run.underQemu) argv.push_back("/opt/zolvar-test/qemu-aarch64-static");
      argv.insert(argv.end(), {"/opt/zolvar-test/hello", "one", "two two"});
      expectHelloRan(runInRoot(root, argv), std::string(userland.name) + " " + run.target);
      // The default template unpacks below /var/tmp of the root.
      EXPECT_EQ(listDirectory(root + "/var/tmp"), std::vector<std::string>{});
    }

    // The root is what it claims: today's glibc launcher does not run there.
    const std::string glibc = packHello(scratch, "x86_64-linux-gnu");
    ASSERT_FALSE(glibc.empty());
    ASSERT_TRUE(runQuietly({"/bin/cp", glibc, place + "/hello-glibc"}).exitedWith(0));
    ProcessResult refused = runInRoot(root, {"/opt/zolvar-test/hello-glibc"});
    EXPECT_FALSE(refused.exitedWith(0)) << refused.describe();
    EXPECT_NE(refused.err.find(userland.glibcFailure), std::string::npos) << refused.describe();
  }
  EXPECT_FALSE(isMountPoint(root + "/proc")) << "/proc is still mounted in " << root;
  runQuietly({"/bin/rm", "-rf", place});
}

INSTANTIATE_TEST_SUITE_P(Roots, OtherUserland, ::testing::ValuesIn(USERLANDS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolvar::test

// Applications packed here with --bundle-libraries run elsewhere: each one
// runs on this machine, in the Debian 11 root and in the musl-only root
// with the right output and status, leaves nothing behind, sees no
// LD_LIBRARY_PATH, starts itself again on the carried libraries and the
// root's own /bin/sh on the root's. A C++ program cross-built for aarch64
// carries that machine's loader and C library, and its extracted tree runs
// under qemu without a sysroot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/userland_support.h"

namespace zolvar::test {
namespace {

const std::string APPS = std::string(ZOLVAR_SOURCE_DIR) + "/tests/bundled";
// The launchers unpack below $TMPDIR, which each run points at a directory
// of its own that must be empty again afterwards.
const std::string SPEC = "{TEMP}/bundled-{PID}-{RANDOM}";
constexpr int STATUS = 3;

// Compiles the C++ application with `compiler` (g++ or a cross g++) into
// app/bin/app and app/lib/libgreeting.so, the library found there by the
// pack, not by a run path.
bool buildCxxApp(const std::string& compiler, const std::string& app) {
  makeDirectory(app + "/bin");
  makeDirectory(app + "/lib");
  ProcessResult library = runQuietly({compiler, "-O1", "-shared", "-fPIC", APPS + "/greeting.cc",
                                      "-o", app + "/lib/libgreeting.so"},
                                     std::chrono::minutes(2));
  EXPECT_TRUE(library.exitedWith(0)) << library.describe();
  ProcessResult program = runQuietly({compiler, "-O1", "-pthread", "-I" + APPS, APPS + "/app.cc",
                                      "-o", app + "/bin/app", "-L" + app + "/lib", "-lgreeting"},
                                     std::chrono::minutes(2));
  EXPECT_TRUE(program.exitedWith(0)) << program.describe();
  return library.exitedWith(0) && program.exitedWith(0);
}

std::string nothing() {
  return {};
}

struct App {
  const char* name;
  // Packs the application into out; returns why it cannot be here, or "".
  std::string (*pack)(const ScratchDir& scratch, const std::string& out);
  // The lines it prints for "Ada" beyond the greeting, the library path and
  // the shell, which every one prints.
  std::vector<std::string> lines;
  // Why the packed application cannot run in another root, or "".
  std::string (*onlyHere)() = nothing;
};

void PrintTo(const App& app, std::ostream* out) {
  *out << app.name;
}

bool packBundled(const std::string& dir, const std::string& program, const std::string& out) {
  return packLauncher(dir, program, out, {"--level", "3", "--spec", SPEC, "--bundle-libraries"});
}

std::string packCxx(const ScratchDir& scratch, const std::string& out) {
  const std::string app = scratch / "cxx-app";
  if (!buildCxxApp("/usr/bin/g++", app)) return "the C++ application did not build";
  EXPECT_TRUE(packBundled(app, "bin/app", out));
  return {};
}

// Runs a recipe's pack script with this build's tool.
std::string packRecipe(const std::string& recipe, const std::string& app, const std::string& out,
                       std::map<std::string, std::string> environment) {
  environment["ZOLVAR"] = toolPath();
  environment["APP"] = APPS + "/" + app;
  ProcessResult r = runProcess({.argv = {std::string(sourceDir()) + "/examples/" + recipe + "/pack",
                                         out, "--level", "3", "--spec", SPEC, "--quiet"},
                                .setEnvironment = environment,
                                .timeout = std::chrono::minutes(5)});
  EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  return {};
}

std::string packPython(const ScratchDir&, const std::string& out) {
  if (access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3 (Debian's python3)";
  return packRecipe("python-app", "python-app", out, {{"PYTHON", "/usr/bin/python3"}});
}

std::string packNode(const ScratchDir&, const std::string& out) {
  const std::string node = firstExecutable({"/usr/bin/node", "/usr/bin/nodejs"});
  if (node.empty()) return "no node (Debian's nodejs)";
  return packRecipe("node-app", "node-app", out, {{"NODE", node}});
}

// Debian's node reads some of its own modules from /usr/share/nodejs at
// every start (its build takes them from other packages), so it runs only
// where that package's files are; the nodejs.org builds carry them inside.
std::string nodeNeedsTheSystemsModules() {
  const std::string node = firstExecutable({"/usr/bin/node", "/usr/bin/nodejs"});
  std::vector<std::string> objects = {node};
  for (const char* directory : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"}) {
    for (const std::string& name :
         isDirectory(directory) ? listDirectory(directory) : std::vector<std::string>{}) {
      if (name.rfind("libnode.so.", 0) == 0) objects.push_back(std::string(directory) + "/" + name);
    }
  }
  for (const std::string& object : objects) {
    if (readFile(object).find("/usr/share/nodejs/") != std::string::npos) {
      return object + " loads modules from /usr/share/nodejs, which other roots lack";
    }
  }
  return {};
}

const App APPS_UNDER_TEST[] = {
    {"Cxx", packCxx, {"user root", "again Hello, again!", "again status 0", "shell status 0"}},
    {"Python", packPython, {"ssl True 64", "ctypes True", "again True 0"}},
    {"Node", packNode, {"crypto 64", "again true 0"}, nodeNeedsTheSystemsModules},
};

void expectRan(const ProcessResult& r, const App& app, const std::string& where) {
  EXPECT_TRUE(r.exitedWith(STATUS)) << where << ": " << r.describe();
  std::vector<std::string> lines = {"Hello, Ada!", "library path unset"};
  lines.insert(lines.end(), app.lines.begin(), app.lines.end());
  for (const std::string& line : lines) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << where << ": no '" << line << "' in\n"
                                                          << r.out << r.err;
  }
  EXPECT_NE(r.out.find("shell ok"), std::string::npos) << where << ": " << r.out;
}

class BundledApp : public ::testing::TestWithParam<App> {};

TEST_P(BundledApp, RunsHereAndInEveryRoot) {
  const App& app = GetParam();
  if (sanitizerBuild()) GTEST_SKIP() << "a sanitized build tests its glibc launchers here only";
  ScratchDir scratch;
  const std::string launcher = scratch / "launcher";
  if (const std::string reason = app.pack(scratch, launcher); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  ASSERT_TRUE(pathExists(launcher));

  const std::string hostTemp = scratch / "tmp";
  makeDirectory(hostTemp);
  ProcessResult here = runProcess({.argv = {launcher, "Ada", std::to_string(STATUS)},
                                   .setEnvironment = {{"TMPDIR", hostTemp}},
                                   .unsetEnvironment = {"LD_LIBRARY_PATH"},
                                   .timeout = std::chrono::minutes(2)});
  expectRan(here, app, "here");
  EXPECT_EQ(listDirectory(hostTemp), std::vector<std::string>{});

  for (const std::string& reason : {rootsUnusable(), app.onlyHere()}) {
    if (reason.empty()) continue;
    std::cout << reason << ": the other roots are not tried\n";
    return;
  }
  for (const Userland& userland : USERLANDS) {
    SCOPED_TRACE(userland.name);
    std::string root;
    if (const std::string reason = prepareRoot(userland, root); !reason.empty()) {
      std::cout << userland.name << ": " << reason << "\n";
      continue;
    }
    givePasswordEntry(root);
    const std::string inside = std::string("/opt/zolvar-bundled-") + app.name;
    const std::string place = root + inside;
    runQuietly({"/bin/rm", "-rf", place});
    makeDirectory(place + "/tmp");
    ASSERT_TRUE(runQuietly({"/bin/cp", launcher, place + "/app"}).exitedWith(0));
    {
      ProcMount proc(root);
      ASSERT_TRUE(proc.mounted());
      ProcessResult there = runInRoot(root, {inside + "/app", "Ada", std::to_string(STATUS)},
                                      {{"TMPDIR", inside + "/tmp"}});
      expectRan(there, app, userland.name);
      EXPECT_EQ(listDirectory(place + "/tmp"), std::vector<std::string>{});
    }
    runQuietly({"/bin/rm", "-rf", place});
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, BundledApp, ::testing::ValuesIn(APPS_UNDER_TEST),
                         [](const auto& info) { return std::string(info.param.name); });

// A cached launcher fills the fields with the published directory's path
// at its first start, and the later starts use that copy as it is.
TEST(BundledCachedApp, FirstStartFillsThePublishedCopy) {
  ScratchDir scratch;
  const std::string app = scratch / "cxx-app";
  ASSERT_TRUE(buildCxxApp("/usr/bin/g++", app));
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(
      app, "bin/app", launcher,
      {"--level", "3", "--cache", "--spec", scratch / "cache/app", "--bundle-libraries"}));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ProcessResult r = runProcess({.argv = {launcher, "Ada", std::to_string(STATUS)}});
    expectRan(r, APPS_UNDER_TEST[0], "cached");
    // One published directory, no sibling left.
    EXPECT_EQ(listDirectory(scratch / "cache").size(), 1u);
  }
}

// The aarch64 glibc program in a launcher of the aarch64 musl runtime: the
// pack takes the loader and the C library from the cross sysroot, and the
// extracted tree starts under qemu with no -L, through its filled field.
TEST(BundledAarch64App, CarriesItsLoaderAndRunsExtractedUnderQemu) {
  const std::string qemu = qemuPath();
  if (qemu.empty()) GTEST_SKIP() << "no qemu-aarch64-static: the build could not fetch it";
  if (!targetBuilt("aarch64-linux-musl")) GTEST_SKIP() << "no aarch64-linux-musl runtime";
  const std::string compiler = firstExecutable({"/usr/bin/aarch64-linux-gnu-g++"});
  if (compiler.empty()) GTEST_SKIP() << "no aarch64-linux-gnu-g++";
  ScratchDir scratch;
  const std::string app = scratch / "app";
  ASSERT_TRUE(buildCxxApp(compiler, app));
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(app, "bin/app", launcher,
                   {"--level", "3", "--target", "aarch64-linux-musl", "--bundle-libraries"}));
  ProcessResult listed = runTool({"list", launcher});
  ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
  EXPECT_NE(listed.out.find("/ld-linux-aarch64.so.1\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("/libc.so.6\n"), std::string::npos) << listed.out;

  const std::string tree = scratch / "tree";
  ProcessResult extracted = runTool({"extract", launcher, tree});
  ASSERT_TRUE(extracted.exitedWith(0)) << extracted.describe();
  ProcessResult r = runProcess({.argv = {qemu, tree + "/bin/app", "Ada", std::to_string(STATUS)},
                                .unsetEnvironment = {"QEMU_LD_PREFIX", "LD_LIBRARY_PATH"},
                                .timeout = std::chrono::minutes(2)});
  // Under qemu /proc/self/exe is qemu's: only the first lines count here.
  EXPECT_TRUE(r.exitedWith(STATUS)) << r.describe();
  EXPECT_NE(r.out.find("Hello, Ada!\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("library path unset\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zolvar::test

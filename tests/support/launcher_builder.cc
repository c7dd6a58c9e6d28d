/*
 * Wraps the command-line tool so that a test can make a launcher in one call and then run it with
 * injected faults. The two launcher builders assemble an argument list and hand it to
 * toolSucceeded, which may add a target, runs the tool through runTool and, on failure, records
 * the command and its output against the current test. The paths are fixed at compile time. The
 * sanitizer setting changes both the target chosen for a launcher and the environment that
 * faultEnvironment returns.
 */
#include "tests/support/launcher_builder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zolvar::test {

const char* toolPath() {
  return ZOLVAR_TOOL;
}
const char* runtimeDir() {
  return ZOLVAR_RUNTIME_DIR;
}
const char* faultShimPath() {
  return ZOLVAR_FAULT_SHIM;
}
const char* sourceDir() {
  return ZOLVAR_SOURCE_DIR;
}
const char* referenceTreeScript() {
  return ZOLVAR_REFERENCE_TREE_SCRIPT;
}
bool sanitizerBuild() {
  return ZOLVAR_SANITIZE != 0;
}

// The caller's argv and timeout are replaced, the timeout by 100 seconds; the other settings pass
// through to the child.
ProcessResult runTool(const std::vector<std::string>& arguments, ProcessOptions options) {
  options.argv = {toolPath()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.timeout = std::chrono::seconds(100);
  return runProcess(options);
}

std::string toolCopyRunnableBy(uid_t user, const std::string& dir) {
  const std::string copy = dir + "/zolvar";
  writeFile(copy, readFile(toolPath()), 0755);
  // The other user needs search permission on the directory to reach the copy, whatever mode the
  // directory had before.
  chmod(dir.c_str(), 0755);
  ProcessOptions probe;
  probe.argv = {copy, "--version"};
  probe.asUser = user;
  return runProcess(probe).exitedWith(0) ? copy : "";
}

bool targetBuilt(const std::string& target) {
  // A readable link descriptor stands for the whole runtime of the target; the archives beside it
  // are not checked.
  const std::string descriptor = std::string(runtimeDir()) + "/" + target + "/link.conf";
  return access(descriptor.c_str(), R_OK) == 0;
}

const std::vector<std::string>& glibcTarget() {
  static const std::vector<std::string> options = {"--target", "x86_64-linux-gnu"};
  return options;
}

namespace {

bool toolSucceeded(std::vector<std::string> arguments) {
  auto given = [&arguments](const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  // A blob has no target: only a command that makes a launcher takes one.
  if (sanitizerBuild() && !given("--target") && !given("--blob-only")) {
    arguments.insert(arguments.end(), glibcTarget().begin(), glibcTarget().end());
  }
  ProcessResult result = runTool(arguments);
  if (result.exitedWith(0)) return true;
  std::string command = toolPath();
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  ADD_FAILURE() << command << "\n" << result.describe();
  return false;
}

}  // namespace

bool packLauncher(const std::string& dir, const std::string& program, const std::string& out,
                  const std::vector<std::string>& extraArgs) {
  std::vector<std::string> arguments = {"pack", dir, "--program", program, "-o", out};
  arguments.insert(arguments.end(), extraArgs.begin(), extraArgs.end());
  return toolSucceeded(arguments);
}

bool linkLauncher(std::string_view blob, const std::string& out, const std::string& spec,
                  const std::vector<std::string>& extraArgs) {
  // For an out of "t/launcher" the blob goes to "t/launcher.blob", and nothing here removes it
  // afterwards.
  const std::string blobPath = out + ".blob";
  writeFile(blobPath, blob);
  std::vector<std::string> arguments = {"link", blobPath, "-o", out};
  if (!spec.empty()) {
    arguments.push_back("--spec");
    arguments.push_back(spec);
  }
  arguments.insert(arguments.end(), extraArgs.begin(), extraArgs.end());
  return toolSucceeded(arguments);
}

std::map<std::string, std::string> faultEnvironment(
    const std::map<std::string, std::string>& faults, const std::string& onlyIn) {
  std::map<std::string, std::string> environment = faults;
  environment["LD_PRELOAD"] = faultShimPath();
  // A sanitized launcher needs its runtime loaded before anything that can
  // allocate, the shim included.
  if (sanitizerBuild()) {
    environment["LD_PRELOAD"] = std::string(ZOLVAR_ASAN_RUNTIME) + ":" + faultShimPath();
    // The preload reaches the unpacked program too, which was never built for
    // leak checking: its exit must not turn into a leak report.
    const char* inherited = getenv("ASAN_OPTIONS");
    // Options are separated by colons and a later one wins, so the appended detect_leaks=0
    // overrides an inherited detect_leaks=1.
    environment["ASAN_OPTIONS"] =
        std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0";
  }
  // Set after the faults were copied, so it replaces a FAULT_ONLY_EXE entry given there.
  if (!onlyIn.empty()) environment["FAULT_ONLY_EXE"] = onlyIn;
  return environment;
}

}  // namespace zolvar::test

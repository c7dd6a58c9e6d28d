// Builds launchers for a test with the `zolvar` tool of this build tree.
//
// The paths come from compile definitions that tests/CMakeLists.txt sets:
// ZOLVAR_TOOL, ZOLVAR_RUNTIME_DIR, ZOLVAR_FAULT_SHIM, ZOLVAR_SOURCE_DIR and
// ZOLVAR_REFERENCE_TREE_SCRIPT. Each builder fails the current test with
// the tool's output when the tool fails, and returns false then:
//
//   ScratchDir scratch;
//   ASSERT_TRUE(linkLauncher(makeBlob(stream), scratch / "launcher",
//                            scratch.path() + "/target/run-{PID}"));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {

const char* toolPath();
const char* runtimeDir();
const char* faultShimPath();
const char* sourceDir();
const char* referenceTreeScript();
// True in the build with AddressSanitizer and UndefinedBehaviorSanitizer.
bool sanitizerBuild();

// True when this build made the runtime of `target`.
bool targetBuilt(const std::string& target);

// The options that build a launcher the fault shim reaches: LD_PRELOAD
// needs the dynamically linked glibc launcher. Other tests build for the
// default target, the static musl launcher, except in a sanitized build:
// there every launcher is built for the glibc target, whose runtime is the
// instrumented one (the sanitizer's runtime cannot go into a static musl
// executable).
const std::vector<std::string>& glibcTarget();

// Runs the tool with these arguments (argument zero added) and the other
// settings of `options`.
ProcessResult runTool(const std::vector<std::string>& arguments, ProcessOptions options = {});

// For a test that runs the tool as another user, who may not be able to
// reach this build (a clone in a private home directory): a copy of the
// tool in `dir`, for ProcessOptions::program, or "" when that user cannot
// run even the copy (the test skips then, saying so).
std::string toolCopyRunnableBy(uid_t user, const std::string& dir);

// `zolvar pack DIR --program PROGRAM -o OUT EXTRA...`
bool packLauncher(const std::string& dir, const std::string& program, const std::string& out,
                  const std::vector<std::string>& extraArgs = {});

// Writes the blob beside `out` and runs `zolvar link BLOB -o OUT`, with
// `--spec SPEC` unless `spec` is empty (the tool's default template).
bool linkLauncher(std::string_view blob, const std::string& out, const std::string& spec = {},
                  const std::vector<std::string>& extraArgs = {});

// Environment entries that load the fault shim, plus the given FAULT_*
// settings, for ProcessOptions::setEnvironment. With `onlyIn` the faults
// act only in the process running that executable (FAULT_ONLY_EXE), not in
// the program the launcher starts.
std::map<std::string, std::string> faultEnvironment(
    const std::map<std::string, std::string>& faults, const std::string& onlyIn = {});

}  // namespace zolvar::test

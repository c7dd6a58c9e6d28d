// Launchers for the supervision and signal tests: a shell script as the
// program, unpacked into <scratch>/trees/t-{PID}-{TIME_US}-{RANDOM}, so a
// test finds a run's tree by the launcher's process id and sees at the end
// whether anything was left.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {

inline std::string treeRoot(const ScratchDir& scratch) {
  return scratch / "trees";
}

inline std::string treeSpec(const ScratchDir& scratch) {
  return treeRoot(scratch) + "/t-{PID}-{TIME_US}-{RANDOM}";
}

struct AppFile {
  std::string name;
  std::string content;
  mode_t mode = 0644;
};

// Packs <scratch>/app with `program` first into <scratch>/bin/launcher,
// with further options of `zolvar pack` if given. Returns the launcher's
// path, or "" after failing the test.
inline std::string buildLauncher(const ScratchDir& scratch, const AppFile& program,
                                 const std::vector<AppFile>& others = {},
                                 const std::vector<std::string>& packOptions = {}) {
  const std::string app = scratch / "app";
  writeFile(app + "/" + program.name, program.content, program.mode);
  for (const AppFile& file : others) writeFile(app + "/" + file.name, file.content, file.mode);
  const std::string launcher = scratch / "bin/launcher";
  mkdir((scratch / "bin").c_str(), 0755);
  mkdir(treeRoot(scratch).c_str(), 0755);
  // The fastest level: these payloads are about the run, not the packing.
  std::vector<std::string> options = {"--spec", treeSpec(scratch), "--level", "1"};
  options.insert(options.end(), packOptions.begin(), packOptions.end());
  if (!packLauncher(app, program.name, launcher, options)) {
    return "";
  }
  return launcher;
}

inline std::string buildScriptLauncher(const ScratchDir& scratch, const std::string& script,
                                       const std::vector<AppFile>& others = {},
                                       const std::vector<std::string>& packOptions = {}) {
  return buildLauncher(scratch, {"run", "#!/bin/sh\n" + script, 0755}, others, packOptions);
}

// Whatever runs of the launcher left below the tree root.
inline std::vector<std::string> leftovers(const ScratchDir& scratch) {
  return listTree(treeRoot(scratch));
}

// Incompressible content, so unpacking it takes the launcher a while.
inline std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t word = generator();
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

inline const std::vector<int>& terminationSignals() {
  static const std::vector<int> signals = {SIGINT, SIGQUIT, SIGTERM};
  return signals;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zolvar::test

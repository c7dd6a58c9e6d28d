// Running another program from the tool (the compiler driver, patchelf) and
// telling how it ended; each caller words its own failure.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

enum class ChildOutput {
  OnStandardError,  // both its streams on the tool's standard error
  Captured,         // both its streams into ChildEnd::output
};

struct ChildRun {
  std::vector<std::string> arguments;  // the first is looked up on PATH
  std::string directory;               // where it runs; empty: here
  ChildOutput output = ChildOutput::OnStandardError;
};

// Captured output is kept up to this many bytes; the rest is read and
// dropped, so that a talkative child never blocks.
constexpr size_t CHILD_OUTPUT_MAX = 4096;

struct ChildEnd {
  // The errno of the chdir or exec that kept the program from starting;
  // 0 once it started, whatever its exit status.
  int startError = 0;
  int status = 0;  // waitpid's
  std::string output;

  bool succeeded() const;
  // "exited with status N" or "was killed by signal N".
  std::string howItEnded() const;
};

// Starts the program, waits for it and returns how it ended. Throws
// ToolError "pipe: ..." or "fork: ..." when no child can be made.
ChildEnd runChild(const ChildRun& run);

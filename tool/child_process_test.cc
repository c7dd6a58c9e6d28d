/*
 * Runs real shell scripts through runChild and checks the exit status, the signal, the captured
 * text and the start error it reports.
 */
#include "tool/child_process.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Always captures, so that a script's output can be compared instead of reaching the test's
// standard error.
ChildEnd runShell(const std::string& script, const std::string& directory = "") {
  return runChild(ChildRun{{"/bin/sh", "-c", script}, directory, ChildOutput::Captured});
}

TEST(ChildProcess, TellsHowTheProgramEndedWithBothStreamsCaptured) {
  struct Case {
    const char* script;
    bool succeeded;
    std::string howItEnded;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", true, "exited with status 0", "out\nerr\n"},
      {"echo partial; exit 3", false, "exited with status 3", "partial\n"},
      // A program's own 127 is its status, not a failure to start it.
      {"echo 'not found: x' >&2; exit 127", false, "exited with status 127", "not found: x\n"},
      {"kill -9 $$", false, "was killed by signal 9", ""},
  };
  for (const Case& c : cases) {
    ChildEnd end = runShell(c.script);
    EXPECT_EQ(end.startError, 0) << c.script;
    EXPECT_EQ(end.succeeded(), c.succeeded) << c.script;
    EXPECT_EQ(end.howItEnded(), c.howItEnded) << c.script;
    EXPECT_EQ(end.output, c.output) << c.script;
  }
}

TEST(ChildProcess, AProgramThatCannotStartGivesTheErrnoOfItsStart) {
  ChildEnd missing = runChild(ChildRun{{"zolvar-no-such-program"}, "", ChildOutput::Captured});
  EXPECT_EQ(missing.startError, ENOENT);
  EXPECT_FALSE(missing.succeeded());
  EXPECT_EQ(missing.output, "");
  // The shell itself exists, so this ENOENT can only come from the chdir before the exec.
  ChildEnd nowhere = runShell("true", "/nonexistent-zolvar-directory");
  EXPECT_EQ(nowhere.startError, ENOENT);
  EXPECT_FALSE(nowhere.succeeded());
}

TEST(ChildProcess, RunsInItsDirectoryAndKeepsTheStartOfALongOutput) {
  EXPECT_EQ(runShell("pwd", "/").output, "/\n");
  // A million bytes exceed what a Linux pipe holds by default. Were reading to stop at
  // CHILD_OUTPUT_MAX, tr would block or be killed by SIGPIPE, and the pipeline, whose status is
  // tr's, would not succeed.
  ChildEnd talkative = runShell("head -c 1000000 /dev/zero | tr '\\0' x");
  EXPECT_TRUE(talkative.succeeded()) << talkative.howItEnded();
  EXPECT_EQ(talkative.output, std::string(CHILD_OUTPUT_MAX, 'x'));
}

}  // namespace

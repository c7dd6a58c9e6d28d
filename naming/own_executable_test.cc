/*
 * Checks that the launcher's path is read from the link once, kept in memory and replaceable by a
 * preset text. The fixture empties the kept text around each test, so that no test sees what
 * another left. The unreadable link is tried in a forked child, because that case ends the process
 * and changes its mounts; the parent judges it by the wait status.
 */
#include "naming/own_executable.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/launcher_state.h"

namespace {

// Differs from the child's 0 and 1, so that a refused mount namespace is told from a wrong path.
constexpr int SETUP_FAILED = 77;

// Reads the link apart from the code under test, to have an independent expected value.
std::string linkText() {
  char text[PATH_BUFFER_SIZE] = {};
  EXPECT_GT(readlink("/proc/self/exe", text, sizeof text - 1), 0);
  return text;
}

class OwnExecutableTest : public testing::Test {
 protected:
  void SetUp() override {
    presetExeLinkText("");
  }
  void TearDown() override {
    presetExeLinkText("");
  }
};

TEST_F(OwnExecutableTest, TwoCallsGiveTheSameBufferHoldingTheLinkText) {
  const char* first = ownExecutablePath();
  const char* second = ownExecutablePath();
  // Both sides are pointers, so this compares addresses; the next check compares text, through
  // std::string.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, linkText());
}

TEST_F(OwnExecutableTest, APresetLinkTextIsServedWithoutReadingTheLink) {
  presetExeLinkText("/opt/some where/app.BIN");
  EXPECT_STREQ(readExeLink(), "/opt/some where/app.BIN");
  EXPECT_STREQ(ownExecutablePath(), "/opt/some where/app.BIN");
}

// A private mount namespace with an empty /proc leaves no link to read: a
// link read before is served from memory, one never read aborts the run.
TEST_F(OwnExecutableTest, TheLinkIsReadOnceAndAnUnreadableLinkAborts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Taken before the fork, while /proc still has the link; the child works on its copy.
  const std::string link = linkText();
  for (bool readBefore : {true, false}) {
    SCOPED_TRACE(readBefore ? "read before /proc went" : "never read");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // SetUp left the buffers empty, so this call decides whether the child has the text before
      // /proc is covered.
      if (readBefore) ownExecutablePath();
      // The mounts are made private before the tmpfs goes over /proc, or it could spread to the
      // namespace the parent lives in.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
        _exit(SETUP_FAILED);
      }
      bool same = link == readExeLink() && link == ownExecutablePath();
      _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == SETUP_FAILED) {
      GTEST_SKIP() << "no mount namespace here";
    }
    if (readBefore) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
    }
  }
}

}  // namespace

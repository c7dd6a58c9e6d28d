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

constexpr int SETUP_FAILED = 77;

std::string linkText() {
  char text[PATH_BUFFER_SIZE] = {};
  EXPECT_GT(readlink("/proc/self/exe", text, sizeof text - 1), 0);
  return text;
}

class OwnExecutableTest : public testing::Test {
 protected:
  void SetUp() override {
    clearBuffers();
  }
  void TearDown() override {
    clearBuffers();
  }

 private:
  static void clearBuffers() {
    memset(launcherState.exeLinkText, 0, sizeof launcherState.exeLinkText);
    memset(launcherState.ownPathCache, 0, sizeof launcherState.ownPathCache);
  }
};

TEST_F(OwnExecutableTest, TwoCallsGiveTheSameBufferHoldingTheLinkText) {
  const char* first = ownExecutablePath();
  const char* second = ownExecutablePath();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, linkText());
}

TEST_F(OwnExecutableTest, TheLinkIsReadOnceAndTheCacheKeptAfterwards) {
  const std::string link = linkText();
  EXPECT_EQ(ownExecutablePath(), link);
  // Had either call gone back to the link, these texts would be gone.
  strcpy(launcherState.exeLinkText, "/changed/after/the/first/read");
  EXPECT_STREQ(readExeLink(), "/changed/after/the/first/read");
  EXPECT_EQ(ownExecutablePath(), link);
}

TEST_F(OwnExecutableTest, AFilledLinkTextIsCopiedWithoutReadingTheLink) {
  strcpy(launcherState.exeLinkText, "/opt/some where/app.BIN");
  EXPECT_STREQ(ownExecutablePath(), "/opt/some where/app.BIN");
  EXPECT_EQ(readExeLink(), launcherState.exeLinkText);
}

// A private mount namespace with an empty /proc leaves no link to read.
TEST_F(OwnExecutableTest, AnUnreadableLinkAborts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(SETUP_FAILED);
    }
    readExeLink();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == SETUP_FAILED) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
}

}  // namespace

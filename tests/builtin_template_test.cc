// A launcher packed without --spec names its directory from the built-in
// template: /var/tmp/brindlewharf-installer-<launcher pid>-<6 digits>-<token>.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// "${NAME-unset}" falls back only when the variable is absent, so one that is set but empty prints
// an empty value, not "unset".
constexpr const char* kReport =
    "#!/bin/sh\n"
    "printf 'dir=%s\\n' \"$(dirname \"$0\")\"\n"
    "printf 'parent=%s\\n' \"$ZOLVAR_ONEFILE_PARENT\"\n"
    "printf 'us=%s\\n' \"$ZOLVAR_ONEFILE_TIME_US\"\n"
    "printf 'random=%s\\n' \"$ZOLVAR_ONEFILE_RANDOM\"\n"
    "printf 'start=%s\\n' \"${ZOLVAR_ONEFILE_START-unset}\"\n";

// Takes the first "key=" anywhere in the output, up to the end of that line. For key "us" in
// "us=123456\n", at is 0 and end is 9, so 6 characters are taken from index 3. A missing key gives
// a marker that names it in the failed comparison.
std::string valueOf(const std::string& out, const std::string& key) {
  size_t at = out.find(key + "=");
  if (at == std::string::npos) return "<missing " + key + ">";
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// A pattern that does not compile counts as no match. The search is unanchored, so callers need ^
// and $ to test the whole text.
bool matches(const std::string& text, const char* pattern) {
  regex_t compiled;
  if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return found;
}

// Packs once and starts the same launcher twice, so the second token can be compared with the
// first.
TEST(BuiltinTemplate, NamesAFreshDirectoryUnderVarTmpAndRemovesIt) {
  ScratchDir scratch;
  writeFile(scratch / "app/report", kReport, 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(scratch / "app", "report", launcher, {"--level", "1"}));

  std::string firstToken;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunningProcess process =
        RunningProcess::start({.argv = {launcher},
                               // Memos of an earlier run must not leak into this one.
                               .setEnvironment = {{"ZOLVAR_ONEFILE_RANDOM", "stale"},
                                                  {"ZOLVAR_ONEFILE_TIME_US", "999999"},
                                                  {"ZOLVAR_ONEFILE_START", "1_1"},
                                                  {"ZOLVAR_ONEFILE_PARENT", "1"}}});
    const pid_t pid = process.pid();
    ProcessResult result = process.wait();
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();

    const std::string dir = valueOf(result.out, "dir");
    const std::string us = valueOf(result.out, "us");
    const std::string random = valueOf(result.out, "random");
    // The expected name is rebuilt from the values the program saw, so this also checks that its
    // environment agrees with the directory. With pid 4321 and us 012345 it begins
    // /var/tmp/brindlewharf-installer-4321-012345-.
    EXPECT_EQ(dir,
              "/var/tmp/brindlewharf-installer-" + std::to_string(pid) + "-" + us + "-" + random);
    EXPECT_TRUE(matches(us, "^[0-9]{6}$")) << us;
    EXPECT_TRUE(matches(random, "^[A-Za-z0-9_-]{11}$")) << random;
    EXPECT_EQ(valueOf(result.out, "parent"), std::to_string(pid));
    // The stale "1_1" must be removed from the environment, not merely emptied.
    EXPECT_EQ(valueOf(result.out, "start"), "unset");
    struct stat status;
    // lstat does not follow links, so even a dangling link under that name would count as left
    // behind.
    EXPECT_NE(lstat(dir.c_str(), &status), 0) << dir << " was left behind";
    if (run == 0) {
      firstToken = random;
    } else {
      EXPECT_NE(random, firstToken) << "a new run draws a new token";
    }
  }
}

}  // namespace
}  // namespace zolvar::test

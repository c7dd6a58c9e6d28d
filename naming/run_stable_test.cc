/*
 * Tests the values against the real process environment and a clock that can be fixed. Both are
 * shared by the whole process, so the fixture clears them around each test. A table pairs each
 * drawn variable with its memo and the shape of its text, and drives the tests that hold for all
 * three; the others cover the process id, exact clock texts, inheritance by a child process and
 * the reset.
 */
#include "naming/run_stable.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {
// The wall clock that the runtime reads; the real one unless a test fixes it.
std::optional<timeval> fixedClock;
}  // namespace

// Defined with C linkage under the library's own name, so that calls from the code under test are
// linked to this one. The real time comes from clock_gettime, since calling gettimeofday here
// would recurse.
extern "C" int gettimeofday(struct timeval* __restrict now, void* __restrict) noexcept {
  if (fixedClock) {
    *now = *fixedClock;
    return 0;
  }
  struct timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  now->tv_sec = real.tv_sec;
  now->tv_usec = real.tv_nsec / 1000;
  return 0;
}

namespace {

// The microseconds carry no leading zeros: 12_5 and 12_0 match, 12_05 does not.
constexpr const char* TIME_SHAPE = "[0-9]+_(0|[1-9][0-9]{0,5})";
constexpr const char* TIME_US_SHAPE = "[0-9]{6}";
constexpr const char* TOKEN_SHAPE = "[A-Za-z0-9_-]{11}";

const char* const ALL_MEMOS[] = {PARENT_MEMO, START_MEMO, TIME_US_MEMO, RANDOM_MEMO};

struct DrawnVariable {
  RunStableVariable variable;
  const char* memo;
  const char* shape;
};

const DrawnVariable DRAWN_VARIABLES[] = {
    {RunStableVariable::Time, START_MEMO, TIME_SHAPE},
    {RunStableVariable::TimeUs, TIME_US_MEMO, TIME_US_SHAPE},
    {RunStableVariable::Random, RANDOM_MEMO, TOKEN_SHAPE},
};

// True when the whole text matches the extended regular expression.
bool hasShape(const std::string& text, const char* shape) {
  regex_t compiled;
  // The group keeps an alternation inside a shape between the two anchors. A shape that does not
  // compile counts as no match.
  if (regcomp(&compiled, (std::string("^(") + shape + ")$").c_str(), REG_EXTENDED | REG_NOSUB) !=
      0) {
    return false;
  }
  bool matches = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return matches;
}

std::string processIdText() {
  return std::to_string(getpid());
}

// Every test starts and ends with no memo in the environment.
class RunStableTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clearing beforehand matters too, as the test program may itself have been started with memos
    // set.
    clearMemos();
  }
  void TearDown() override {
    clearMemos();
    fixedClock.reset();
  }

 private:
  static void clearMemos() {
    for (const char* memo : ALL_MEMOS) unsetenv(memo);
  }
};

TEST_F(RunStableTest, ValidParentMemoIsUsedUnchanged) {
  // Reading 0012 as a number and writing it again would give 12, so this shows that the text
  // passes through as it is.
  for (const char* memo : {"0012", "7"}) {
    setenv(PARENT_MEMO, memo, 1);
    EXPECT_STREQ(runStableValue(RunStableVariable::Pid), memo);
  }
}

TEST_F(RunStableTest, WithoutParentMemoThePidIsFormattedAfreshAndNotStored) {
  EXPECT_EQ(runStableValue(RunStableVariable::Pid), processIdText());
  EXPECT_EQ(runStableValue(RunStableVariable::Pid), processIdText());
  EXPECT_EQ(getenv(PARENT_MEMO), nullptr);
  // A forked child asks again and gets its own id, not a kept text.
  EXPECT_EXIT(_exit(runStableValue(RunStableVariable::Pid) == processIdText() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST_F(RunStableTest, SetMemosAreUsedWhateverTheyHold) {
  for (const DrawnVariable& drawn : DRAWN_VARIABLES) {
    for (const char* memo : {"", "not a value of this kind/"}) {
      SCOPED_TRACE(std::string(drawn.memo) + "=\"" + memo + "\"");
      setenv(drawn.memo, memo, 1);
      EXPECT_STREQ(runStableValue(drawn.variable), memo);
      EXPECT_STREQ(getenv(drawn.memo), memo);
    }
  }
}

TEST_F(RunStableTest, TheFirstDrawIsMemoisedAndServedFromTheMemoAfterwards) {
  for (const DrawnVariable& drawn : DRAWN_VARIABLES) {
    SCOPED_TRACE(drawn.memo);
    // Held as a string, so that the comparisons below go by content and not by pointer.
    std::string first = runStableValue(drawn.variable);
    EXPECT_TRUE(hasShape(first, drawn.shape)) << first;
    // Stops the test here, because the next line must not compare a null pointer with a string.
    ASSERT_NE(getenv(drawn.memo), nullptr);
    EXPECT_EQ(getenv(drawn.memo), first);
    EXPECT_EQ(runStableValue(drawn.variable), first);
    // Later requests read the memo, not a copy kept in the process.
    setenv(drawn.memo, "replaced", 1);
    EXPECT_STREQ(runStableValue(drawn.variable), "replaced");
  }
}

TEST_F(RunStableTest, ClockReadingsTakeTheirTextForms) {
  struct Case {
    timeval clock;
    const char* time;
    const char* timeUs;
  };
  // 5 microseconds appear bare in one form and padded to six digits in the other; 0 and 999999 are
  // the ends of the range.
  const std::vector<Case> cases = {
      {{12, 5}, "12_5", "000005"},
      {{1700000000, 0}, "1700000000_0", "000000"},
      {{3, 999999}, "3_999999", "999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    fixedClock = c.clock;
    // Without this the second case would be served the memos of the first, whatever the clock
    // says.
    unsetenv(START_MEMO);
    unsetenv(TIME_US_MEMO);
    EXPECT_STREQ(runStableValue(RunStableVariable::Time), c.time);
    EXPECT_STREQ(runStableValue(RunStableVariable::TimeUs), c.timeUs);
  }
}

// The shell started by popen inherits this process's environment as it stands at that moment, so
// memos must be set before the call. A failed start comes back as text, which makes the caller's
// comparison fail with a readable message.
std::string outputOfShell(const char* command) {
  std::string output;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return "popen failed";
  char chunk[256];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, count);
  pclose(pipe);
  return output;
}

TEST_F(RunStableTest, AProcessStartedLaterSeesTheDrawnValuesUnchanged) {
  // Publishes the process id, which the command prints as its last field.
  resetRunStableValues();
  std::string expected;
  // The table's order has to match the order of the variables in the command below. Drawing the
  // values here is also what puts them into the environment for the shell to find.
  for (const DrawnVariable& drawn : DRAWN_VARIABLES)
    expected += std::string(runStableValue(drawn.variable)) + "|";
  expected += processIdText();
  EXPECT_EQ(
      outputOfShell("printf '%s|%s|%s|%s' \"$ZOLVAR_ONEFILE_START\" \"$ZOLVAR_ONEFILE_TIME_US\" "
                    "\"$ZOLVAR_ONEFILE_RANDOM\" \"$ZOLVAR_ONEFILE_PARENT\""),
      expected);
}

TEST_F(RunStableTest, TheResetDropsTheDrawnMemosAndPublishesThisProcess) {
  // Sets up the state of a launcher started from within another run, with all four memos
  // inherited.
  setenv(PARENT_MEMO, "1", 1);
  setenv(START_MEMO, "12_5", 1);
  setenv(TIME_US_MEMO, "000005", 1);
  setenv(RANDOM_MEMO, "AAAAAAAAAAA", 1);
  resetRunStableValues();
  EXPECT_EQ(getenv(START_MEMO), nullptr);
  EXPECT_EQ(getenv(TIME_US_MEMO), nullptr);
  EXPECT_EQ(getenv(RANDOM_MEMO), nullptr);
  ASSERT_NE(getenv(PARENT_MEMO), nullptr);
  EXPECT_EQ(getenv(PARENT_MEMO), processIdText());
  // Now answered from the memo that the reset published.
  EXPECT_EQ(runStableValue(RunStableVariable::Pid), processIdText());
}

}  // namespace

/*
 * Serves four values as text, with the environment as their lasting store, so that processes
 * started later inherit what was drawn here. A memo that is set wins over a fresh value and is
 * returned without a check of its form. The reset therefore has to come before the first request
 * of a new run, or memos inherited from an earlier one would be served.
 */
#include "naming/run_stable.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/message_text.h"
#include "naming/random_token.h"

namespace {

char pidText[128];
char timeText[1024];
char timeUsText[128];
char randomText[RANDOM_TOKEN_LENGTH + 1];

// In a launcher the memo is its own id, published by resetRunStableValues
// before anything reads it.
const char* processIdText() {
  const char* memo = getenv(PARENT_MEMO);
  if (memo != nullptr) return memo;
  // Not stored in the environment, so that a forked child without the memo formats its own id.
  formatDecimal(pidText, sizeof pidText, getpid());
  return pidText;
}

// Every other value is drawn once, then served from its environment memo.
template <typename Draw>
const char* memoisedValue(const char* memoName, char* buffer, Draw draw) {
  const char* memo = getenv(memoName);
  // This points into the environment, so a later change of the same variable can invalidate it.
  if (memo != nullptr) return memo;
  draw(buffer);
  setenv(memoName, buffer, 1);
  return buffer;
}

void setEnvNumber(const char* name, int64_t value) {
  char text[128];
  formatDecimal(text, sizeof text, static_cast<long>(value));
  setenv(name, text, 1);
}

}  // namespace

void resetRunStableValues() {
  unsetenv(START_MEMO);
  unsetenv(TIME_US_MEMO);
  unsetenv(RANDOM_MEMO);
  setEnvNumber(PARENT_MEMO, getpid());
}

const char* runStableValue(RunStableVariable variable) {
  switch (variable) {
    case RunStableVariable::Pid:
      return processIdText();
    case RunStableVariable::Time:
      return memoisedValue(START_MEMO, timeText, [](char* buffer) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        char microseconds[32];
        formatDecimal(buffer, sizeof timeText, static_cast<long>(now.tv_sec));
        formatDecimal(microseconds, sizeof microseconds, static_cast<long>(now.tv_usec));
        appendCut(buffer, sizeof timeText, "_");
        appendCut(buffer, sizeof timeText, microseconds);
      });
    case RunStableVariable::TimeUs:
      // Reads the clock separately from Time, so the two values may belong to different moments.
      return memoisedValue(TIME_US_MEMO, timeUsText, [](char* buffer) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        formatDecimal(buffer, sizeof timeUsText, static_cast<long>(now.tv_usec), 6);
      });
    case RunStableVariable::Random:
      return memoisedValue(RANDOM_MEMO, randomText, drawRandomToken);
  }
  abort();
}

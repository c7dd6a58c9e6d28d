/*
 * Checks number formatting against fixed strings, appending at the edge of a small buffer, and
 * whole lines read back through a pipe.
 */
#include "common/message_text.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

struct DecimalCase {
  long value;
  int digits;
  const char* text;
};

TEST(MessageText, DecimalsAsPrintfWritesThem) {
  const DecimalCase cases[] = {
      {0, 1, "0"},
      {7, 1, "7"},
      {-7, 1, "-7"},
      {4200, 1, "4200"},
      {42, 6, "000042"},
      {1234567, 6, "1234567"},
      {-42, 4, "-0042"},
      {LONG_MAX, 1, "9223372036854775807"},
      {LONG_MIN, 1, "-9223372036854775808"},
  };
  for (const DecimalCase& row : cases) {
    char text[32];
    formatDecimal(text, sizeof text, row.value, row.digits);
    EXPECT_STREQ(text, row.text) << row.value;
  }
  // Room for three digits and the terminator, so the leading digits are kept.
  char small[4];
  formatDecimal(small, sizeof small, 123456, 1);
  EXPECT_STREQ(small, "123");
}

TEST(MessageText, AppendsCutAtTheBuffer) {
  char line[8] = "ab";
  appendCut(line, sizeof line, "cdef");
  EXPECT_STREQ(line, "abcdef");
  // Six of eight bytes are used, so only 'g' fits before the terminator.
  appendCut(line, sizeof line, "ghij");
  EXPECT_STREQ(line, "abcdefg");
  appendCut(line, sizeof line, "k");
  EXPECT_STREQ(line, "abcdefg");
}

TEST(MessageText, WritesOneLineCutToTheMessageSize) {
  std::string path(MESSAGE_SIZE + 100, 'p');
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  writeLine(ends[1], "short");
  writeLine(ends[1], path.c_str());
  // Without closing the write end, the read loop would never see end of file and would block.
  close(ends[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) written.append(buffer, got);
  close(ends[0]);
  // The long text loses one character more than MESSAGE_SIZE suggests, to the terminator, yet
  // keeps its newline.
  EXPECT_EQ(written, "short\n" + path.substr(0, MESSAGE_SIZE - 1) + "\n");
}

}  // namespace

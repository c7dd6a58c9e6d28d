#include "common/message_text.h"

#include <gtest/gtest.h>
#include <limits.h>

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
  char small[4];
  formatDecimal(small, sizeof small, 123456, 1);
  EXPECT_STREQ(small, "123");
}

TEST(MessageText, AppendsCutAtTheBuffer) {
  char line[8] = "ab";
  appendCut(line, sizeof line, "cdef");
  EXPECT_STREQ(line, "abcdef");
  appendCut(line, sizeof line, "ghij");
  EXPECT_STREQ(line, "abcdefg");
  appendCut(line, sizeof line, "k");
  EXPECT_STREQ(line, "abcdefg");
}

TEST(MessageText, WritesOneLineCutToTheMessageSize) {
  std::string path(MESSAGE_SIZE + 100, 'p');
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  writeLine(stream, "short");
  writeLine(stream, path.c_str());
  fclose(stream);
  std::string written(buffer, size);
  free(buffer);
  EXPECT_EQ(written, "short\n" + path.substr(0, MESSAGE_SIZE - 1) + "\n");
}

}  // namespace

// The payload's magic is the only thing a launcher checks before it touches
// the frame: any other first three bytes end the run with the header message
// on standard output, before anything is written to disk.
#include <gtest/gtest.h>

#include <string>

#include "format/payload_format.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

const char* const HEADER_MESSAGE = "Error, couldn't find attached data header.\n";

std::string programBlob() {
  return makeBlob(EntryStreamBuilder()
                      .addFile("run", "#!/bin/sh\necho started\n", ENTRY_FLAG_EXECUTABLE)
                      .end()
                      .bytes());
}

struct MagicCase {
  const char* name;
  size_t offset;
  char value;
};

void PrintTo(const MagicCase& c, std::ostream* out) {
  *out << c.name;
}

class WrongMagic : public ::testing::TestWithParam<MagicCase> {};

TEST_P(WrongMagic, EndsWithTheHeaderMessageAndWritesNothing) {
  ScratchDir scratch;
  const std::string parent = scratch / "target";
  writeFile(parent + "/.keep", "");
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(withByte(programBlob(), GetParam().offset, GetParam().value), launcher,
                           parent + "/run-{PID}"));

  ProcessResult result = runProcess({.argv = {launcher}});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.out, HEADER_MESSAGE);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(parent), std::vector<std::string>{".keep"});
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, WrongMagic,
    ::testing::Values(MagicCase{"first_lower_case", 0, 'q'}, MagicCase{"first_nul", 0, '\0'},
                      MagicCase{"second_digit_zero", 1, '0'},
                      MagicCase{"second_high_bit", 1, '\xCF'},
                      MagicCase{"third_lower_case", 2, 'v'}, MagicCase{"third_next_letter", 2, 'W'},
                      MagicCase{"third_F_of_QOF", 2, 'F'}),
    [](const ::testing::TestParamInfo<MagicCase>& info) { return std::string(info.param.name); });

// The message must also survive full buffering: a file, not a pipe.
TEST(HeaderMessage, ReachesAFileThatStandardOutputIsRedirectedTo) {
  ScratchDir scratch;
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(withByte(programBlob(), 0, 'X'), launcher, scratch / "target"));

  ProcessResult result = runProcess(
      {.argv = {"/bin/sh", "-c", "exec \"$0\" >\"$1\"", launcher, scratch / "stdout.txt"}});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(scratch / "stdout.txt"), HEADER_MESSAGE);
  EXPECT_FALSE(pathExists(scratch / "target"));
}

// The same blob with its magic intact runs: the failures above come from the
// changed byte alone.
TEST(HeaderMessage, IntactMagicRunsTheProgram) {
  ScratchDir scratch;
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(programBlob(), launcher, scratch / "target"));

  ProcessResult result = runProcess({.argv = {launcher}});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, "started\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace zolvar::test

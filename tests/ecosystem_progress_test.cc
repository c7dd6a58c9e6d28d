// zolvar pack on a terminal, as a user at a shell sees it: a status line,
// redrawn in place, for a pack that runs longer than a second; none for a
// quick one, and nothing at all with --quiet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// Text that zstd at level 19 spends seconds on: one compression job, so
// no number of cores makes it quick.
std::string slowToCompress() {
  std::string text;
  for (unsigned i = 1; text.size() < (4u << 20) - 200000; ++i) text += std::to_string(i) + "\n";
  return text;
}

ProcessResult packOnTerminal(const ScratchDir& scratch, const std::string& app,
                             std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {
      ZOLVAR_TOOL, "pack", scratch / app, "--program", "run", "-o", scratch / (app + "-launcher")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runInPseudoTerminal({.argv = argv, .timeout = std::chrono::seconds(100)});
}

// The seconds that the summary line "packed ... in S s -> OUT" reports.
double reportedSeconds(const std::string& out) {
  size_t at = out.rfind(" in ");
  return at == std::string::npos ? -1.0 : atof(out.c_str() + at + 4);
}

TEST(PackOnATerminal, ShowsProgressOnlyForAPackThatTakesAWhile) {
  ScratchDir scratch;
  writeFile(scratch / "quick/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "slow/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "slow/numbers", slowToCompress());

  ProcessResult quick = packOnTerminal(scratch, "quick");
  ASSERT_TRUE(quick.exitedWith(0)) << quick.describe();
  // A loaded machine may take over a second even for this; only then may a
  // status line come before the summary.
  if (reportedSeconds(quick.out) < 1.0) {
    EXPECT_EQ(quick.out.rfind("packed 1 entry, ", 0), 0u) << quick.out;
  }
  EXPECT_NE(quick.out.find("packed 1 entry, "), std::string::npos) << quick.out;

  ProcessResult slow = packOnTerminal(scratch, "slow");
  ASSERT_TRUE(slow.exitedWith(0)) << slow.describe();
  size_t line = slow.out.find("\rzolvar: packing ");
  if (line == std::string::npos) {
    // Only a machine that compressed it all within the first second may
    // have shown none.
    EXPECT_LT(reportedSeconds(slow.out), 2.0) << slow.out;
  } else {
    EXPECT_EQ(line, 0u) << slow.out;
    EXPECT_NE(slow.out.find(" of 3.8 MiB ("), std::string::npos) << slow.out;
    // A loaded machine may compress at less than a MiB a second.
    EXPECT_NE(slow.out.find("iB/s\033[K"), std::string::npos) << slow.out;
    // Wiped before the summary, which stands alone on its line.
    EXPECT_NE(slow.out.find("\033[K\r\033[Kpacked 2 entries, "), std::string::npos) << slow.out;
    EXPECT_EQ(slow.out.find('\n'), slow.out.size() - 1) << slow.out;
  }

  ProcessResult quiet = packOnTerminal(scratch, "slow", {"--quiet"});
  EXPECT_TRUE(quiet.exitedWith(0)) << quiet.describe();
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
}  // namespace zolvar::test

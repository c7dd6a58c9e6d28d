// A built launcher carries the protections of a system binary and needs
// nothing on the target machine but the C library.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

std::string outputOf(const std::vector<std::string>& argv) {
  ProcessResult result = runProcess({.argv = argv});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  return result.out;
}

TEST(Hardening, LauncherIsPositionIndependentWithFullRelroStackProtectorAndFortify) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\nexit 0\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher, {"--level", "1"}));

  const std::string header = outputOf({"/usr/bin/readelf", "-h", launcher});
  EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos) << header;
  const std::string segments = outputOf({"/usr/bin/readelf", "-lW", launcher});
  EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << segments;
  const std::string dynamic = outputOf({"/usr/bin/readelf", "-d", launcher});
  EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
  const std::string imports = outputOf({"/usr/bin/nm", "-D", launcher});
  EXPECT_NE(imports.find("__stack_chk_fail"), std::string::npos) << imports;
  EXPECT_NE(imports.find("_chk@"), std::string::npos) << "no fortified call:\n" << imports;
  // libzstd is linked in; only its optional weak tracing hooks stay unresolved.
  EXPECT_EQ(imports.find(" U ZSTD_"), std::string::npos) << imports;
  if (!sanitizerBuild()) {
    const std::string needed = outputOf({"/usr/bin/readelf", "-d", launcher});
    size_t count = 0;
    for (size_t at = needed.find("(NEEDED)"); at != std::string::npos;
         at = needed.find("(NEEDED)", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << needed;
    EXPECT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  }
  // Nothing of the stack may be executable.
  size_t stack = segments.find("GNU_STACK");
  ASSERT_NE(stack, std::string::npos);
  EXPECT_EQ(segments.substr(stack, segments.find('\n', stack) - stack).find("RWE"),
            std::string::npos);
}

}  // namespace
}  // namespace zolvar::test

// A built launcher carries the protections of a system binary for every
// target built, and needs nothing on the target machine but, for a glibc
// target, the C library: a static launcher needs no interpreter and no
// library at all, so no C library version either.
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

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct TargetRow {
  const char* target;
  bool isStatic;
};

void PrintTo(const TargetRow& row, std::ostream* out) {
  *out << row.target;
}

class Hardening : public ::testing::TestWithParam<TargetRow> {};

TEST_P(Hardening, PositionIndependentWithFullRelroNxStackAndStackProtector) {
  const TargetRow& row = GetParam();
  if (!targetBuilt(row.target)) GTEST_SKIP() << "no runtime for " << row.target << " was built";
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\nexit 0\n", 0755);
  const std::string launcher = scratch / "launcher";
  // The symbol table tells what was linked in.
  ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher,
                           {"--level", "1", "--target", row.target, "--no-strip"}));

  const std::string header = outputOf({"/usr/bin/readelf", "-h", launcher});
  EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos) << header;
  const std::string segments = outputOf({"/usr/bin/readelf", "-lW", launcher});
  EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << segments;
  const std::string dynamic = outputOf({"/usr/bin/readelf", "-d", launcher});
  EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
  // Nothing of the stack may be executable.
  size_t stack = segments.find("GNU_STACK");
  ASSERT_NE(stack, std::string::npos);
  EXPECT_EQ(segments.substr(stack, segments.find('\n', stack) - stack).find("RWE"),
            std::string::npos);

  const std::string symbols = outputOf({"/usr/bin/nm", launcher});
  // libzstd is linked in; only its optional weak tracing hooks may stay
  // unresolved.
  EXPECT_EQ(symbols.find(" U ZSTD_"), std::string::npos) << symbols;
  if (row.isStatic) {
    EXPECT_EQ(segments.find("INTERP"), std::string::npos) << segments;
    EXPECT_EQ(countOf(dynamic, "(NEEDED)"), 0u) << dynamic;
    // Only a protected function calls it, and the unused sections are gone.
    EXPECT_NE(symbols.find(" T __stack_chk_fail\n"), std::string::npos) << symbols;
    const std::string versions = outputOf({"/usr/bin/objdump", "-T", launcher});
    EXPECT_EQ(versions.find("GLIBC"), std::string::npos) << versions;
    return;
  }
  EXPECT_NE(segments.find("INTERP"), std::string::npos) << segments;
  const std::string imports = outputOf({"/usr/bin/nm", "-D", launcher});
  EXPECT_NE(imports.find("__stack_chk_fail"), std::string::npos) << imports;
  EXPECT_NE(imports.find("_chk@"), std::string::npos) << "no fortified call:\n" << imports;
  if (!sanitizerBuild()) {
    // glibc's dynamic loader may be named beside it (aarch64).
    EXPECT_EQ(countOf(dynamic, "(NEEDED)"), 1 + countOf(dynamic, "Shared library: [ld-linux-"))
        << dynamic;
    EXPECT_NE(dynamic.find("[libc.so.6]"), std::string::npos) << dynamic;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Hardening,
                         ::testing::Values(TargetRow{"x86_64-linux-musl", true},
                                           TargetRow{"x86_64-linux-gnu", false},
                                           TargetRow{"aarch64-linux-musl", true},
                                           TargetRow{"aarch64-linux-gnu", false}),
                         [](const auto& info) {
                           std::string name = info.param.target;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zolvar::test

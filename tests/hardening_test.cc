// A built launcher carries the protections of a system binary for every
// target built, and needs nothing on the target machine but, for a glibc
// target, the C library: a static launcher needs no interpreter and no
// library at all, so no C library version either.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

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

struct LoadSegment {
  unsigned long long offset, address, fileSize, memorySize, align;
};

std::vector<LoadSegment> loadSegments(const std::string& segments) {
  std::vector<LoadSegment> loads;
  for (size_t at = segments.find("  LOAD "); at != std::string::npos;
       at = segments.find("  LOAD ", at + 1)) {
    LoadSegment load;
    unsigned long long physical;
    char flags[8];
    EXPECT_EQ(
        sscanf(segments.c_str() + at, " LOAD %llx %llx %llx %llx %llx %7[RWE ] %llx", &load.offset,
               &load.address, &physical, &load.fileSize, &load.memorySize, flags, &load.align),
        7)
        << segments.substr(at, 120);
    loads.push_back(load);
  }
  return loads;
}

// The payload's segment comes last and starts where the file bytes before it
// end: a page of padding there would be a page of every launcher's size (64
// KiB on aarch64), yet each segment still maps on any page size.
TEST_P(Hardening, ThePayloadFollowsTheDataWithoutPadding) {
  const TargetRow& row = GetParam();
  if (!targetBuilt(row.target)) GTEST_SKIP() << "no runtime for " << row.target << " was built";
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\nexit 0\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(scratch / "app", "run", launcher, {"--level", "1", "--target", row.target}));
  const std::string segments = outputOf({"/usr/bin/readelf", "-lW", launcher});
  std::vector<LoadSegment> loads = loadSegments(segments);
  ASSERT_GE(loads.size(), 2u) << segments;
  const LoadSegment& payload = loads.back();
  const LoadSegment& before = loads[loads.size() - 2];
  EXPECT_GE(payload.offset, before.offset + before.fileSize) << segments;
  EXPECT_LT(payload.offset, before.offset + before.fileSize + 16) << segments;
  for (const LoadSegment& load : loads) {
    EXPECT_EQ(load.offset % load.align, load.address % load.align) << segments;
  }
  EXPECT_GE(payload.address, before.address + before.memorySize + payload.align) << segments;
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

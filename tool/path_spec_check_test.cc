/*
 * Runs findUnknownPathSpecName over a table of templates with and without unknown names. Each row
 * checks the returned bool, and rows that expect a hit also check the reported name.
 */
#include "tool/path_spec_check.h"

#include <gtest/gtest.h>

namespace {

struct SpecCase {
  const char* spec;
  bool hasUnknown;
  // Compared only when hasUnknown is true. For "{}" the name is itself empty, so the bool alone
  // tells that hit from no hit.
  const char* unknownName;
};

TEST(PathSpecCheck, FindsTheFirstUnknownNameAsTheLauncherReadsIt) {
  const SpecCase cases[] = {
      {"", false, ""},
      {"/var/tmp/plain", false, ""},
      {"/var/tmp/brindlewharf-installer-{PID}-{TIME_US}-{RANDOM}", false, ""},
      {"{TEMP}{HOME}{CACHE_DIR}{PROGRAM}{PROGRAM_BASE}{PROGRAM_DIR}{PID}{TIME}{TIME_US}{RANDOM}",
       false, ""},
      {"{temp}/{Cache_Dir}/{program_base}/{tImE_uS}", false, ""},
      {"{}", true, ""},
      {"{NOPE}", true, "NOPE"},
      {"{P/D}", true, "P/D"},
      {"{PID }", true, "PID "},
      {"{TIME_U}", true, "TIME_U"},
      {"{PID}{RANDOMX}{ALSO_BAD}", true, "RANDOMX"},
      // A '{' starts the name again; an unclosed name is dropped; a lone
      // '}' is a literal byte.
      {"{ab{PID}x", false, ""},
      {"{PID}{ab{NOPE}", true, "NOPE"},
      {"abc{PID", false, ""},
      {"abc{NOPE", false, ""},
      {"}x}{HOME}", false, ""},
  };
  for (const SpecCase& testCase : cases) {
    // Starts non-empty, so the "{}" row passes only if "" is really stored.
    std::string unknown = "untouched";
    bool found = findUnknownPathSpecName(testCase.spec, &unknown);
    EXPECT_EQ(found, testCase.hasUnknown) << testCase.spec;
    if (testCase.hasUnknown) {
      EXPECT_EQ(unknown, testCase.unknownName) << testCase.spec;
    }
  }
}

}  // namespace

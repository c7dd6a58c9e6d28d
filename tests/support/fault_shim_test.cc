// Each fault of the shim fires for the calls it names and leaves the
// neighbouring calls alone; the probe prints one line per call it makes.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// Runs a probe program under one set of fault settings per table row and compares its exit status,
// stdout and stderr with what the row expects. Each row passes through one parameterized test,
// which starts the probe as a separate process. That separation matters because the shim reads its
// settings once, at load, and keeps its counters per process image, so no row can inherit another
// row's counts. A last test, outside the table, covers a setting that the shim refuses.
struct FaultCase {
  const char* name;
  // Handed to the probe as its first argument. Several rows share one value, so the same calls are
  // observed with and without a fault.
  const char* probeCase;
  // Variable names and values as the shim reads them with getenv. An empty map is the baseline
  // row: the probe's calls must then succeed.
  std::map<std::string, std::string> faults;
  // The whole of stdout, compared exactly: line order, the final newline and the lines of calls
  // that must stay unaffected all count.
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it, a failing row would be shown as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultShim : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultShim, FiresOnlyForTheChosenCalls) {
  const FaultCase& c = GetParam();
  // A sanitized process allocates through its sanitizer, which comes first.
  if (sanitizerBuild() && std::string(c.probeCase) == "malloc") {
    // GTEST_SKIP returns from the test body, so the probe is not started for these rows.
    GTEST_SKIP() << "allocation faults cannot reach a sanitized process";
  }
  // Declared before the run so that the directory outlives the probe that is given its path.
  ScratchDir scratch;
  ProcessOptions options = {.argv = {ZOLVAR_FAULT_PROBE, c.probeCase, scratch.path()}};
  options.setEnvironment = faultEnvironment(c.faults);
  ProcessResult result = runProcess(options);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, c.expected);
  // No row sets FAULT_VERBOSE, so a fault that fires leaves no message here; a setting that the
  // shim rejects would.
  EXPECT_EQ(result.err, "");
}

const char* const OPEN_UNTOUCHED =
    "urandom ok\nnull ok\nopen-directory ok\nopenat-directory ok\nopendir ok\n"
    "opendir-root ok\nfdopendir-root ok\n";

// A macro, not a constant like the one above, because the rows join it to neighbouring string
// literals, which works only with literals.
#define PATH_MISS_UNTOUCHED "create-miss ok\nwrite-miss ok\npwrite-miss ok\nclose-miss ok\n"

// In short_write the limit is 10: the first fwrite passes 8 bytes, the second gets the remaining
// 2, and write finds 0 left and returns -1. With a limit of 12 the second fwrite gets 4. In
// malloc_second_large only requests of at least 1000000 bytes count, and only the count equal to 2
// fails, so the third succeeds. The lambda turns each row's name into a test name, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, FaultShim,
    ::testing::Values(
        FaultCase{"fork_untouched", "fork", {}, "fork ok\n"},
        FaultCase{"fork_by_name", "fork", {{"FAULT_FORK", "EAGAIN"}}, "fork EAGAIN\n"},
        FaultCase{"fork_by_number", "fork", {{"FAULT_FORK", "12"}}, "fork ENOMEM\n"},
        FaultCase{"execv_busy_twice",
                  "execv",
                  {{"FAULT_EXECV_ETXTBSY", "2"}},
                  "execv ETXTBSY\nexecv ETXTBSY\nexecuted\n"},
        FaultCase{"execv_untouched", "execv", {}, "executed\n"},
        FaultCase{"fchmod", "fchmod", {{"FAULT_FCHMOD", "EPERM"}}, "fchmod EPERM\n"},
        FaultCase{"fstat_regular_file_only",
                  "fstat",
                  {{"FAULT_FSTAT", "EIO"}},
                  "fstat-file EIO\nfstat-directory ok\n"},
        FaultCase{"wait_untouched", "wait", {}, "waitpid-nohang ok\nwaitpid ok\nwaitid ok\n"},
        FaultCase{"waitpid_blocking",
                  "wait",
                  {{"FAULT_WAITPID", "EINVAL"}},
                  "waitpid-nohang ok\nwaitpid EINVAL\nwaitid ok\n"},
        FaultCase{"waitpid_nohang",
                  "wait",
                  {{"FAULT_WAITPID_NOHANG", "ECHILD"}},
                  "waitpid-nohang ECHILD\nwaitpid ok\nwaitid ok\n"},
        FaultCase{"waitid",
                  "wait",
                  {{"FAULT_WAITID", "EINTR"}},
                  "waitpid-nohang ok\nwaitpid ok\nwaitid EINTR\n"},
        FaultCase{"open_untouched", "open", {}, OPEN_UNTOUCHED},
        FaultCase{"urandom",
                  "open",
                  {{"FAULT_URANDOM", "1"}},
                  "urandom ENOENT\nnull ok\nopen-directory ok\nopenat-directory ok\n"
                  "opendir ok\nopendir-root ok\nfdopendir-root ok\n"},
        FaultCase{"urandom_with_error",
                  "open",
                  {{"FAULT_URANDOM", "EACCES"}},
                  "urandom EACCES\nnull ok\nopen-directory ok\nopenat-directory ok\n"
                  "opendir ok\nopendir-root ok\nfdopendir-root ok\n"},
        FaultCase{"opendir_all",
                  "open",
                  {{"FAULT_OPENDIR", "EMFILE"}},
                  "urandom ok\nnull ok\nopen-directory EMFILE\nopenat-directory EMFILE\n"
                  "opendir EMFILE\nopendir-root EMFILE\nfdopendir-root EMFILE\n"},
        FaultCase{"opendir_by_path",
                  "open",
                  {{"FAULT_OPENDIR", "EACCES"}, {"FAULT_OPENDIR_PATH", "/zolvar-test-"}},
                  "urandom ok\nnull ok\nopen-directory EACCES\nopenat-directory EACCES\n"
                  "opendir EACCES\nopendir-root ok\nfdopendir-root ok\n"},
        FaultCase{"short_write",
                  "write",
                  {{"FAULT_SHORT_WRITE_AFTER", "10"}},
                  "fwrite 8\nfwrite 2 ENOSPC\nwrite -1 ENOSPC\n"},
        FaultCase{"short_write_with_error",
                  "write",
                  {{"FAULT_SHORT_WRITE_AFTER", "12"}, {"FAULT_SHORT_WRITE_ERRNO", "EFBIG"}},
                  "fwrite 8\nfwrite 4 EFBIG\nwrite -1 EFBIG\n"},
        FaultCase{"write_untouched", "write", {}, "fwrite 8\nfwrite 8 ok\nwrite 4 ok\n"},
        FaultCase{"create_by_path",
                  "path",
                  {{"FAULT_PATH_1", "create:/hit:EACCES"}},
                  "create-hit EACCES\n" PATH_MISS_UNTOUCHED},
        FaultCase{"writes_by_path",
                  "path",
                  {{"FAULT_PATH_1", "write:/hit:ENOSPC"}},
                  "create-hit ok\nwrite-hit ENOSPC\npwrite-hit ENOSPC\nclose-hit "
                  "ok\n" PATH_MISS_UNTOUCHED},
        FaultCase{
            "close_by_path_and_a_rule_that_passes",
            "path",
            {{"FAULT_PATH_1", "close:/hit:EIO"}, {"FAULT_PATH_2", "write:/miss:"}},
            "create-hit ok\nwrite-hit ok\npwrite-hit ok\nclose-hit EIO\n" PATH_MISS_UNTOUCHED},
        FaultCase{"fclose", "fclose", {{"FAULT_FCLOSE", "EIO"}}, "fclose EIO\n"},
        FaultCase{"close_of_a_written_descriptor",
                  "close",
                  {{"FAULT_CLOSE", "EIO"}},
                  "close-read ok\nclose-write EIO\n"},
        FaultCase{"malloc_second_large",
                  "malloc",
                  {{"FAULT_MALLOC_AT", "2"}, {"FAULT_MALLOC_MIN_SIZE", "1000000"}},
                  "malloc ok\nmalloc ENOMEM\nmalloc ok\n"},
        FaultCase{"only_in_other_executable",
                  "fork",
                  {{"FAULT_FORK", "EAGAIN"}, {"FAULT_ONLY_EXE", "/bin/sh"}},
                  "fork ok\n"},
        FaultCase{"only_in_this_executable",
                  "fork",
                  {{"FAULT_FORK", "EAGAIN"}, {"FAULT_ONLY_EXE", ZOLVAR_FAULT_PROBE}},
                  "fork EAGAIN\n"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// "EAGIAN" is neither a number nor a known error name, so the shim aborts in its constructor,
// before the probe's main runs.
TEST(FaultShimSettings, MisspeltErrorNameStopsTheProcessLoudly) {
  ScratchDir scratch;
  ProcessOptions options = {.argv = {ZOLVAR_FAULT_PROBE, "fork", scratch.path()}};
  options.setEnvironment = faultEnvironment({{"FAULT_FORK", "EAGIAN"}});
  ProcessResult result = runProcess(options);
  EXPECT_TRUE(result.killedBy(SIGABRT)) << result.describe();
  // The message must name the offending variable, since several may be set at once.
  EXPECT_NE(result.err.find("FAULT_FORK"), std::string::npos);
}

}  // namespace
}  // namespace zolvar::test

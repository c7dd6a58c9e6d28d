// The parallel unpacker against the sequential one: payloads cut into many
// small frames unpack to the same tree, byte for byte and mode for mode,
// whether one thread (ZOLVAR_THREADS=1, the sequential reader) or several
// write them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/extraction_support.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// A small tree drawn from a seed: nested directories, files from empty to
// several frames long (some executable), links to files, to directories and
// to nowhere.
void writeRandomTree(const std::string& root, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 7;
  auto next = [&state](uint32_t below) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % below;
  };
  writeFile(root + "/prog", COPY_OUT_PROGRAM, 0755);
  std::vector<std::string> directories = {""};
  int files = 5 + static_cast<int>(next(40));
  for (int i = 0; i < files; ++i) {
    std::string directory = directories[next(static_cast<uint32_t>(directories.size()))];
    if (next(4) == 0) {
      directory += (directory.empty() ? "" : "/") + std::string("d") + std::to_string(i);
      directories.push_back(directory);
    }
    std::string name = (directory.empty() ? "" : directory + "/") + "f" + std::to_string(i);
    static const size_t SIZES[] = {0, 1, 100, 4095, 4096, 5000, 20000, 70000};
    size_t size = SIZES[next(8)] + next(3);
    writeFile(root + "/" + name, patternedBytes(size, seed * 100 + i), next(3) == 0 ? 0755 : 0644);
    if (next(5) == 0) {
      std::string link = root + "/" + name + ".l";
      static const char* TARGETS[] = {"f0", "..", "/nowhere", "d1/f2"};
      ASSERT_EQ(symlink(TARGETS[next(4)], link.c_str()), 0);
    }
  }
}

TreeSnapshot unpackedWith(const std::string& launcher, const std::string& copy, const char* threads,
                          mode_t mask) {
  ProcessResult result = runCopyOut(launcher, copy, mask, {{"ZOLVAR_THREADS", threads}});
  EXPECT_TRUE(result.exitedWith(0)) << threads << " threads: " << result.describe();
  EXPECT_EQ(result.err, "");
  return snapshotTree(copy);
}

void expectSameTreeEitherWay(const std::string& launcher, const std::string& scratch, mode_t mask) {
  TreeSnapshot sequential = unpackedWith(launcher, scratch + "/one", "1", mask);
  ASSERT_GT(sequential.size(), 2u);
  for (const char* threads : {"2", "8", ""}) {
    std::string copy = scratch + "/many" + threads;
    TreeSnapshot parallel = unpackedWith(launcher, copy, threads, mask);
    EXPECT_TRUE(parallel == sequential) << "with " << threads << " threads:\n"
                                        << describeTree(parallel) << "sequential:\n"
                                        << describeTree(sequential);
  }
}

class RandomTreeTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomTreeTest, UnpacksTheSameOnOneThreadAndOnSeveral) {
  ScratchDir scratch;
  std::string app = scratch / "app";
  writeRandomTree(app, GetParam());
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(app, "prog", launcher,
                           {"--spec", scratch / "target", "--level", "1", "--frame-size", "4096"}));
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    std::string copies = scratch.path() + "/mask" + std::to_string(mask);
    makeDirectory(copies);
    expectSameTreeEitherWay(launcher, copies, mask);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTreeTest, ::testing::Range(1u, 9u));

TEST(ParallelUnpack, KeptTimesAndTheReferenceTreeAreTheSameEitherWay) {
  if (findProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  ScratchDir scratch;
  std::string app = scratch / "app";
  makeReferenceTree(app, "0.05");
  if (HasFatalFailure()) return;
  writeFile(app + "/zz-copy-out", COPY_OUT_PROGRAM, 0755);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(
      app, "zz-copy-out", launcher,
      {"--spec", scratch / "target", "--level", "1", "--frame-size", "65536", "--keep-times"}));
  expectSameTreeEitherWay(launcher, scratch.path(), 022);
  struct stat sequential;
  struct stat parallel;
  ASSERT_EQ(stat((scratch / "one/zz-copy-out").c_str(), &sequential), 0);
  ASSERT_EQ(stat((scratch / "many8/zz-copy-out").c_str(), &parallel), 0);
  EXPECT_EQ(sequential.st_mtime, parallel.st_mtime);
}

}  // namespace
}  // namespace zolvar::test

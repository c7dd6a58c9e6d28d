/*
 * Exercises descriptor-relative opening, creation, linking and removal on a real scratch tree. The
 * calls under test work through held descriptors, while setup and checks go by ordinary paths, so
 * a write or removal that strayed through a link shows up in the file kept outside. The fixture
 * holds the scratch directory open for the length of each test.
 */
#include "common/pinned_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

class PinnedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_, 0);
  }
  void TearDown() override {
    close(top_);
  }

  ScratchDir scratch_;
  int top_ = -1;
};

TEST_F(PinnedDirectoryTest, EntryParentsAreMadePrivateAndNamesStayInside) {
  const char* leaf = nullptr;
  int parent = openEntryParentAt(top_, "a/b/file", &leaf);
  ASSERT_GE(parent, 0) << strerror(errno);
  EXPECT_STREQ(leaf, "file");
  int file = createFileAt(parent, leaf);
  ASSERT_GE(file, 0);
  close(file);
  close(parent);
  struct stat status;
  ASSERT_EQ(stat((scratch_ / "a/b").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07077, 0u) << "made for the owner alone";
  EXPECT_TRUE(pathExists(scratch_ / "a/b/file"));

  int passedOver = openEntryParentAt(top_, "./a//b/./file", &leaf);
  EXPECT_GE(passedOver, 0);
  close(passedOver);
  for (const char* name : {"../x", "a/../x", "a/..", "a/", "a/.", ".", ""}) {
    SCOPED_TRACE(name);
    // Cleared for each name, so that the EINVAL of the one before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(openEntryParentAt(top_, name, &leaf), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // One byte more than the 255 of NAME_MAX, so the component is refused before it is opened or
  // made.
  EXPECT_EQ(openEntryParentAt(top_, (std::string(256, 'n') + "/x").c_str(), &leaf), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(PinnedDirectoryTest, LinksAreNeverFollowed) {
  writeFile(scratch_ / "outside/kept", "keep");
  ASSERT_EQ(mkdir((scratch_ / "tree").c_str(), 0700), 0);
  ASSERT_EQ(symlink((scratch_ / "outside").c_str(), (scratch_ / "tree/link").c_str()), 0);
  ASSERT_EQ(symlink((scratch_ / "outside/kept").c_str(), (scratch_ / "tree/file").c_str()), 0);
  int tree = openDirectoryAt(top_, "tree");
  ASSERT_GE(tree, 0);
  const char* leaf = nullptr;
  EXPECT_EQ(openEntryParentAt(tree, "link/x", &leaf), -1);
  EXPECT_EQ(createFileAt(tree, "file"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(placeLinkAt(tree, "file", "elsewhere"), 0);
  // Still whole: createFileAt truncates what it opens, and placeLinkAt unlinks the link, not its
  // target.
  EXPECT_EQ(readFile(scratch_ / "outside/kept"), "keep");
  close(tree);
}

TEST_F(PinnedDirectoryTest, RemovalEmptiesTheHeldDirectoryOnly) {
  // Only "." and ".." are skipped while records are read; "..." and "..x" also start with two dots
  // and must go.
  for (const char* name :
       {"tree/a/b/c", "tree/a/d", "tree/.hidden", "tree/...", "tree/..x", "outside/kept"}) {
    writeFile(scratch_ / name, "x");
  }
  ASSERT_EQ(symlink((scratch_ / "outside").c_str(), (scratch_ / "tree/a/out").c_str()), 0);
  int tree = openDirectoryAt(top_, "tree");
  ASSERT_GE(tree, 0);
  EXPECT_FALSE(directoryIsEmpty(tree));
  char where[4096] = "tree";
  EXPECT_EQ(removeContentsAt(tree, where, sizeof where), 0) << where << ": " << strerror(errno);
  // Names are appended on entering a directory and cut off on leaving it, so success restores the
  // starting text.
  EXPECT_STREQ(where, "tree");
  EXPECT_TRUE(directoryIsEmpty(tree));
  EXPECT_EQ(listTree(scratch_ / "tree"), std::vector<std::string>{});
  EXPECT_EQ(readFile(scratch_ / "outside/kept"), "x");

  // Moved away and replaced by a link: the name is not the held directory.
  ASSERT_EQ(rename((scratch_ / "tree").c_str(), (scratch_ / "moved").c_str()), 0);
  ASSERT_EQ(symlink((scratch_ / "outside").c_str(), (scratch_ / "tree").c_str()), 0);
  EXPECT_EQ(removeDirectoryIfSame(top_, "tree", tree), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(isDirectory(scratch_ / "moved"));
  // The descriptor followed the rename, so device and inode match here, and the directory is
  // already empty.
  EXPECT_EQ(removeDirectoryIfSame(top_, "moved", tree), 0);
  EXPECT_FALSE(pathExists(scratch_ / "moved"));
  close(tree);
}

}  // namespace
}  // namespace zolvar::test

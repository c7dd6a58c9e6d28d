// What a launcher writes below its target directory when unpacking succeeds:
// modes under different creation masks, exact contents, directories created
// on the way, repeated names, links, and a full application tree compared
// byte for byte with the directory it was packed from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/extraction_support.h"

namespace zolvar::test {
namespace {

// The unpacked copy must hold every entry of `expected` exactly as given.
void expectEntries(const TreeSnapshot& copy, const TreeSnapshot& expected) {
  // Looks only from `expected` towards `copy`, so an extra entry in the copy goes unnoticed here.
  // Callers that need an exact match also compare the sizes or the key sets.
  for (const auto& [path, node] : expected) {
    auto found = copy.find(path);
    if (found == copy.end()) {
      // A non-fatal failure followed by `continue` lets one run report each missing path, and
      // keeps the end iterator from being dereferenced below.
      ADD_FAILURE() << "missing " << path << "\nunpacked:\n" << describeTree(copy);
      continue;
    }
    // The description gives kind, mode, size and link target in readable form, but quotes file
    // content only up to 40 bytes. Two long files of equal size can therefore pass this line, and
    // the full comparison on the next one catches them without printing their bytes.
    EXPECT_EQ(describeNode(found->second), describeNode(node)) << path;
    EXPECT_TRUE(found->second == node) << path << " differs in content";
  }
}

// One creation mask with the three modes it must lead to. The label becomes the test's name
// suffix, so it has to be unique and made of characters googletest accepts in names.
struct MaskCase {
  const char* label;
  mode_t mask;
  // Starts from 0666 with the mask's bits cleared, then gains owner execute and, if group read is
  // left, execute for others. Mask 027: 0666 becomes 0640, then 0740, then 0741. Mask 070: 0606
  // becomes 0706 and stops there.
  mode_t executable;
  // 0666 with the mask's bits cleared, whatever mode the source file had: mask 027 gives 0640.
  mode_t plain;
  // 0700 in each row, since none of the masks used here takes away an owner bit.
  mode_t directory;
};

class CreationMaskTest : public ::testing::TestWithParam<MaskCase> {};

// Source modes other than the owner's execute bit are not carried: the
// launcher creates every file anew under its own creation mask.
TEST_P(CreationMaskTest, FilesAndDirectoriesFollowTheExecuteRule) {
  const MaskCase& row = GetParam();
  ScratchDir scratch;
  std::string app = scratch / "app";
  writeFile(app + "/prog", COPY_OUT_PROGRAM, 0755);
  // The executable sources carry four different modes (0755, 0700, 0744, 0750) that share only the
  // owner's bits. They must all arrive with the same `row.executable`, which shows that group and
  // other bits have no influence.
  writeFile(app + "/tool", "#!/bin/sh\n", 0700);
  writeFile(app + "/empty-tool", "", 0744);
  writeFile(app + "/data.txt", "data", 0644);
  // Owner write is missing in the source, yet the copy is expected with the same mode as the other
  // plain files, 0644 under mask 022.
  writeFile(app + "/readonly.txt", "ro", 0400);
  writeFile(app + "/wide.txt", "wide", 0666);
  writeFile(app + "/lib/run.sh", "#!/bin/sh\n", 0750);
  writeFile(app + "/lib/sub/deep.txt", "deep", 0644);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(app, "prog", launcher, {"--spec", scratch / "target"}));

  // The mask applies to the launcher and is inherited by the copy program. `cp -a` restores the
  // modes it read, so the copy shows what the launcher set and not a second masking.
  ProcessResult result = runCopyOut(launcher, scratch / "copy", row.mask);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.err, "");

  TreeSnapshot expected = {
      {".", directoryNode(row.directory)},
      {"prog", fileNode(COPY_OUT_PROGRAM, row.executable)},
      {"tool", fileNode("#!/bin/sh\n", row.executable)},
      {"empty-tool", fileNode("", row.executable)},
      {"data.txt", fileNode("data", row.plain)},
      {"readonly.txt", fileNode("ro", row.plain)},
      {"wide.txt", fileNode("wide", row.plain)},
      {"lib", directoryNode(row.directory)},
      {"lib/run.sh", fileNode("#!/bin/sh\n", row.executable)},
      {"lib/sub", directoryNode(row.directory)},
      {"lib/sub/deep.txt", fileNode("deep", row.plain)},
  };
  TreeSnapshot copy = snapshotTree(scratch / "copy");
  // Equal sizes together with the entry check below mean that the two trees hold the same paths
  // and nothing more.
  EXPECT_EQ(copy.size(), expected.size()) << describeTree(copy);
  expectEntries(copy, expected);
  EXPECT_FALSE(pathExists(scratch / "target")) << "the tree outlived the run";
}

// Others get execute only when group read survived the mask; group execute
// never comes, and others read alone (mask 070) is not enough.
INSTANTIATE_TEST_SUITE_P(Masks, CreationMaskTest,
                         ::testing::Values(MaskCase{"m022", 022, 0745, 0644, 0700},
                                           MaskCase{"m077", 077, 0700, 0600, 0700},
                                           MaskCase{"m027", 027, 0741, 0640, 0700},
                                           MaskCase{"m002", 002, 0765, 0664, 0700},
                                           MaskCase{"m000", 000, 0767, 0666, 0700},
                                           MaskCase{"m070", 070, 0706, 0606, 0700},
                                           MaskCase{"m007", 007, 0761, 0660, 0700}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ExtractionContent, SizesAroundTheCopyChunkArriveExactly) {
  ScratchDir scratch;
  std::string app = scratch / "app";
  writeFile(app + "/prog", COPY_OUT_PROGRAM, 0755);
  // Lengths just below, at and just above 32768, the same around its double, then three times that
  // plus 5 (98309), and 32 times that plus 3 (1048579). Zero covers a file without any data.
  const std::vector<size_t> sizes = {0,     1,     32767,         32768,         32769,
                                     65536, 65537, 3 * 32768 + 5, (1u << 20) + 3};
  // The size doubles as the seed, so the check after the run can generate the same bytes again
  // instead of keeping them.
  for (size_t size : sizes) {
    writeFile(app + "/blob-" + std::to_string(size),
              patternedBytes(size, static_cast<uint32_t>(size)));
  }
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(app, "prog", launcher, {"--spec", scratch / "target", "--level", "3"}));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  for (size_t size : sizes) {
    std::string name = "blob-" + std::to_string(size);
    std::string content = readFile(scratch / ("copy/" + name));
    EXPECT_EQ(content.size(), size) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not up to a megabyte of
    // binary data.
    EXPECT_TRUE(content == patternedBytes(size, static_cast<uint32_t>(size))) << name << " differs";
  }
}

// Shapes that `zolvar pack` never produces: records repeated or replaced,
// and flag bytes carrying the ignored bits. The copy-out program comes first.
struct StreamCase {
  const char* label;
  // Only the records that follow the program, with no end marker: linkCopyOutLauncher puts "prog"
  // in front and ends the stream itself.
  EntryStreamBuilder body;
  // Leaves out "." and "prog", which occur in each copy; the size check in the test adds these two
  // back.
  TreeSnapshot expected;
};

class StreamShapeTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamShapeTest, UnpacksAsTheLastRecordForEachPathSays) {
  const StreamCase& row = GetParam();
  ScratchDir scratch;
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(row.body, launcher, scratch / "target"));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  TreeSnapshot copy = snapshotTree(scratch / "copy");
  expectEntries(copy, row.expected);
  // Besides the program and the root, only what the row names.
  EXPECT_EQ(copy.size(), row.expected.size() + 2) << describeTree(copy);
}

// The runs use the default mask 022, hence 0644, 0745 and 0700. In the first row 70000 bytes are
// replaced by 6, so a rewrite without truncation would leave the old tail. Flags 0xFD and 0xFC
// differ only in the lowest bit, and only the first yields an executable. Link targets need not
// exist, because the snapshot reads their text without following them.
INSTANTIATE_TEST_SUITE_P(
    Records, StreamShapeTest,
    ::testing::Values(
        StreamCase{
            "ShorterRewriteTruncates",
            EntryStreamBuilder().addFile("a", patternedBytes(70000, 1)).addFile("a", "second"),
            {{"a", fileNode("second", 0644)}}},
        StreamCase{"RewriteToEmpty",
                   EntryStreamBuilder().addFile("a", "first").addFile("a", ""),
                   {{"a", fileNode("", 0644)}}},
        StreamCase{"RewriteGainsExecute",
                   EntryStreamBuilder()
                       .addFile("bin/a", "first")
                       .addFile("bin/a", "x", ENTRY_FLAG_EXECUTABLE),
                   {{"bin", directoryNode(0700)}, {"bin/a", fileNode("x", 0745)}}},
        // Truncating an existing file keeps its mode; only the execute flag adds bits.
        StreamCase{
            "RewriteKeepsEarlierExecute",
            EntryStreamBuilder().addFile("a", "first", ENTRY_FLAG_EXECUTABLE).addFile("a", "x"),
            {{"a", fileNode("x", 0745)}}},
        StreamCase{"LinkReplacesFile",
                   EntryStreamBuilder().addFile("f", "old content").addLink("f", "../elsewhere"),
                   {{"f", linkNode("../elsewhere")}}},
        StreamCase{"LinkReplacesLink",
                   EntryStreamBuilder().addLink("l", "one").addLink("l", "/two"),
                   {{"l", linkNode("/two")}}},
        StreamCase{"LinkBesideFileInNewDirectory",
                   EntryStreamBuilder().addLink("d/e/l", "f").addFile("d/e/f", "x"),
                   {{"d", directoryNode(0700)},
                    {"d/e", directoryNode(0700)},
                    {"d/e/l", linkNode("f")},
                    {"d/e/f", fileNode("x", 0644)}}},
        StreamCase{"IgnoredFlagBits",
                   EntryStreamBuilder()
                       .addFile("x-high", "x", 0xFD)
                       .addFile("plain-high", "p", 0xFC)
                       .addLink("link-x", "x-high", ENTRY_FLAG_EXECUTABLE | 0xF0),
                   {{"x-high", fileNode("x", 0745)},
                    {"plain-high", fileNode("p", 0644)},
                    {"link-x", linkNode("x-high")}}},
        StreamCase{"DotComponentsThatStayInside",
                   EntryStreamBuilder()
                       .addFile("..hidden", "1")
                       .addFile("a/...", "2")
                       .addFile("./b/c..", "3"),
                   {{"..hidden", fileNode("1", 0644)},
                    {"a", directoryNode(0700)},
                    {"a/...", fileNode("2", 0644)},
                    {"b", directoryNode(0700)},
                    {"b/c..", fileNode("3", 0644)}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The script checks that `$0` is itself a link, so the launcher has to start the path of the first
// record and not the file it resolves to. Status 5 means it did, 90 that it did not.
TEST(ExtractionProgram, FirstRecordAsLinkIsTheProgram) {
  ScratchDir scratch;
  std::string stream = EntryStreamBuilder()
                           .addLink("start", "bin/tool")
                           .addFile("bin/tool", "#!/bin/sh\n[ -L \"$0\" ] || exit 90\nexit 5\n",
                                    ENTRY_FLAG_EXECUTABLE)
                           .end()
                           .bytes();
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(makeBlob(stream), launcher, scratch / "target"));
  ProcessResult result = runProcess({.argv = {launcher}});
  EXPECT_TRUE(result.exitedWith(5)) << result.describe();
}

TEST(ExtractionProgram, EndMarkerAloneCreatesNothing) {
  ScratchDir scratch;
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      linkLauncher(makeBlob(EntryStreamBuilder().end().bytes()), launcher, scratch / "up/target"));
  ProcessResult result = runProcess({.argv = {launcher}});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that leaves the rest of the message open.
  EXPECT_EQ(result.err.rfind("Error, couldn't launch child (exec)", 0), 0u) << result.err;
  // Checks the parent of the target, so even a directory made on the way to it would fail the
  // test.
  EXPECT_FALSE(pathExists(scratch / "up"));
}

TEST(ExtractionDirectories, MissingAncestorsAreCreatedPrivateAndStay) {
  ScratchDir scratch;
  std::string target = scratch / "one/two/three/target";
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(EntryStreamBuilder().addFile("x/y/z", "deep"), launcher, target));

  // Mask 002 would leave group bits on a directory created with ordinary modes (0775). The
  // expected 0700 therefore comes from the launcher, while the file's 0664 shows that the mask was
  // in force.
  ProcessResult result = runCopyOut(launcher, scratch / "copy", 002);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  TreeSnapshot copy = snapshotTree(scratch / "copy");
  expectEntries(copy, {{".", directoryNode(0700)},
                       {"x", directoryNode(0700)},
                       {"x/y", directoryNode(0700)},
                       {"x/y/z", fileNode("deep", 0664)}});
  // Above the target only the run's own tree is removed.
  TreeSnapshot left = snapshotTree(scratch / "one");
  // Comparing the rendered text prints both trees on a mismatch and loses nothing for directories,
  // which have only a kind and a mode. "two/three/target" must be absent.
  EXPECT_EQ(describeTree(left), describeTree({{".", directoryNode(0700)},
                                              {"two", directoryNode(0700)},
                                              {"two/three", directoryNode(0700)}}));
}

// The directory memo holds 1024 paths; directories beyond it are looked up
// on disk, both when revisited and when new ones appear below them.
TEST(ExtractionDirectories, MoreDirectoriesThanTheMemoHolds) {
  ScratchDir scratch;
  // 76 more than the memo's 1024 entries.
  constexpr int DIRECTORIES = 1100;
  auto directoryName = [](int i) {
    char name[16];
    snprintf(name, sizeof name, "d%04d", i);
    return std::string(name);
  };
  EntryStreamBuilder body;
  // Each file contains its directory's name, so one that lands in the wrong directory is noticed.
  for (int i = 0; i < DIRECTORIES; ++i) body.addFile(directoryName(i) + "/f", directoryName(i));
  // Returns to one directory from the first 1024 and to one from beyond them, then creates two new
  // levels below another late one.
  body.addFile("d0003/again", "early")
      .addFile("d1090/again", "late")
      .addFile("d1099/new/deeper/again", "new");
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(body, launcher, scratch / "target"));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.err, "");
  TreeSnapshot copy = snapshotTree(scratch / "copy");
  for (int i = 0; i < DIRECTORIES; ++i) {
    std::string name = directoryName(i);
    auto found = copy.find(name + "/f");
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(found, copy.end()) << name;
    EXPECT_EQ(found->second, fileNode(name, 0644)) << name;
  }
  expectEntries(copy, {{"d0003/again", fileNode("early", 0644)},
                       {"d1090/again", fileNode("late", 0644)},
                       {"d1099/new/deeper", directoryNode(0700)},
                       {"d1099/new/deeper/again", fileNode("new", 0644)}});
}

// The benchmarks' application tree, at a twentieth of its size, unpacks to
// the same files with the same bytes and links with the same targets.
TEST(ExtractionReferenceTree, UnpacksByteForByte) {
  if (findProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  ScratchDir scratch;
  std::string app = scratch / "app";
  makeReferenceTree(app, "0.05");
  // A failed ASSERT inside makeReferenceTree returns only from that helper, so the test has to
  // stop by itself.
  if (HasFatalFailure()) return;
  writeFile(app + "/zz-copy-out", COPY_OUT_PROGRAM, 0755);
  // One relative link that resolves within the tree and one absolute link that leads nowhere; both
  // must arrive with their target text unchanged.
  ASSERT_EQ(symlink("../zz-copy-out", (app + "/bin/to-program").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/dangling", (app + "/dangling").c_str()), 0);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(app, "zz-copy-out", launcher, {"--spec", scratch / "target", "--level", "3"}));

  ProcessResult result = runCopyOut(launcher, scratch / "copy", 022);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.err, "");

  TreeSnapshot source = snapshotTree(app);
  TreeSnapshot copy = snapshotTree(scratch / "copy");
  // Keeps the comparison from passing on a nearly empty tree.
  ASSERT_GT(source.size(), 300u);
  TreeSnapshot expected;
  // Iterates over copies, so the modes can be rewritten to what mask 022 yields: a 0755 source
  // file is expected as 0745, a 0444 one as 0644. Links keep mode 0.
  for (auto [path, node] : source) {
    if (node.kind == 'd') node.mode = 0700;
    if (node.kind == 'f') node.mode = (node.mode & S_IXUSR) != 0 ? 0745 : 0644;
    expected[path] = node;
  }
  EXPECT_EQ(copy.size(), expected.size());
  // Names each surplus path, which the size check alone would not; missing ones are named by
  // expectEntries.
  for (const auto& [path, node] : copy) {
    EXPECT_TRUE(expected.count(path) == 1) << "unpacked but not packed: " << path;
  }
  expectEntries(copy, expected);
}

}  // namespace
}  // namespace zolvar::test

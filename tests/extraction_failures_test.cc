// How unpacking fails: corrupt names, paths over the bound, entries that
// would leave the tree or write through a link, a target directory that is
// not the run's own, an unwritable parent, a full disk and failing calls.
// Every fatal end prints one line and exits with 2; a tree the run made is
// removed first (before an abort too), and nothing outside it is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/extraction_support.h"

namespace zolvar::test {
namespace {

// ---------------------------------------------------------------------------
// Names and link targets

struct NameCase {
  // Passed to gtest by the lambda at the end of the suite as the test's name, so it must be unique
  // within the suite and hold nothing but letters, digits and underscores.
  const char* label;
  // Appends the entry under test. The test calls it between a "before" and an "after" file, so it
  // adds no end marker of its own.
  std::function<void(EntryStreamBuilder&)> record;
  // Where the record lands, relative to the target, when it is accepted.
  std::string acceptedAt;
  // Compared with the copied entry when acceptedAt is not empty; corrupt() leaves both at their
  // defaults.
  TreeNode accepted;
};

class EntryNameTest : public ::testing::TestWithParam<NameCase> {};

// Puts the entry under test second in the stream. "before" gives the launcher something to unpack
// ahead of a bad entry, so a missing target afterwards shows that a tree was removed. "after"
// shows that a good entry does not disturb the one behind it.
TEST_P(EntryNameTest, IsUnpackedOrEndsTheRunAsCorruptData) {
  const NameCase& row = GetParam();
  ScratchDir scratch;
  std::string target = scratch / "target";
  EntryStreamBuilder body;
  body.addFile("before", "b");
  row.record(body);
  body.addFile("after", "a");
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(body, launcher, target));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  // The path doubles as the verdict: a row with an empty acceptedAt is expected to fail. An
  // accepting row that forgot its path would be tested as a corrupt one.
  if (!row.acceptedAt.empty()) {
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    TreeSnapshot copy = snapshotTree(scratch / "copy");
    auto found = copy.find(row.acceptedAt);
    ASSERT_NE(found, copy.end()) << describeTree(copy);
    EXPECT_TRUE(found->second == row.accepted) << describeNode(found->second);
    EXPECT_EQ(copy.count("after"), 1u);
    return;
  }
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  // The corrupt-data message is expected on standard output and standard error stays empty, unlike
  // the target and write errors in the later tests, which are expected on standard error.
  EXPECT_EQ(result.out, DECODE_MESSAGE);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(pathExists(scratch / "copy")) << "the program ran";
  EXPECT_FALSE(pathExists(target)) << "the partly written tree was left behind";
  // The target sits directly in the scratch directory, so "../escape" and "a/../../escape" would
  // both land here if a name were followed out of the tree.
  EXPECT_FALSE(pathExists(scratch / "escape"));
}

// Builds a row that must unpack. `at` must not be empty, because the test reads an empty path as
// "expect corrupt data".
NameCase accepted(const char* label, std::function<void(EntryStreamBuilder&)> record,
                  std::string at, TreeNode node) {
  return {label, std::move(record), std::move(at), std::move(node)};
}
// Builds a row that must be refused: the empty path selects the failure branch, and the empty node
// is never looked at.
NameCase corrupt(const char* label, std::function<void(EntryStreamBuilder&)> record) {
  return {label, std::move(record), {}, {}};
}
// The name is captured by value because the returned function runs long after this call, when its
// test is run, and the parameter is gone by then.
std::function<void(EntryStreamBuilder&)> fileNamed(std::string name) {
  return [name](EntryStreamBuilder& body) { body.addFile(name, "x"); };
}

INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameTest,
    ::testing::Values(
        accepted("Name1023", fileNamed(nameOfLength(1023)), nameOfLength(1023),
                 fileNode("x", 0644)),
        accepted(
            "LinkTarget1023",
            [](EntryStreamBuilder& body) { body.addLink("l", std::string(1023, 't')); }, "l",
            linkNode(std::string(1023, 't'))),
        corrupt("Name1024", fileNamed(nameOfLength(1024))),
        corrupt("LinkName1024",
                [](EntryStreamBuilder& body) { body.addLink(nameOfLength(1024), "t"); }),
        corrupt("LinkTarget1024",
                [](EntryStreamBuilder& body) { body.addLink("l", std::string(1024, 't')); }),
        corrupt("DotDot", fileNamed("..")), corrupt("DotDotFirst", fileNamed("../escape")),
        corrupt("DotDotClimbing", fileNamed("a/../../escape")),
        corrupt("DotDotLast", fileNamed("a/..")),
        corrupt("DotDotStayingInside", fileNamed("a/../b")),
        corrupt("DotDotLink", [](EntryStreamBuilder& body) { body.addLink("../escape", "x"); }),
        // The stream ends inside a file's content: the end marker that
        // follows is taken as content, then the data runs out.
        corrupt("ContentCutShort",
                [](EntryStreamBuilder& body) {
                  // The explicit length keeps the zero bytes: built from the literal alone, the
                  // string would end after "cut". The 5 bytes are the three letters and two zeros.
                  std::string header("cut\0\0", 5);
                  // An eight-byte little-endian length of 0x64, that is 100, while just 10 bytes
                  // of content follow. The short "after" entry and the end marker are swallowed as
                  // content too and still do not fill the 100, so the input runs out.
                  header += std::string("\x64\0\0\0\0\0\0\0", 8);
                  body.addRaw(header + std::string(10, 'c'));
                })),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The bound on a composed path: target, '/', name at most 4095 bytes.

// A long target directory, missing with all the directories above it up to
// the scratch directory, so that a name of a few hundred bytes reaches the
// bound.
constexpr size_t LONG_TARGET_LENGTH = 3500;

// Pads the scratch path to exactly LONG_TARGET_LENGTH bytes. With a scratch path of 20 bytes, the
// slash makes 21 and the generated part is 3479, which gives 3500. The scratch path has to be
// shorter than the constant, since the subtraction is unsigned.
std::string longTarget(const ScratchDir& scratch) {
  std::string target = scratch.path() + "/";
  return target + nameOfLength(LONG_TARGET_LENGTH - target.size(), 'T');
}

// The longest path that must still work. It is checked by reading the file back through a program
// in the tree, so the test builds its own stream and ends it itself instead of using the copy-out
// launcher.
TEST(ExtractionPathBound, PathOf4095BytesIsWritten) {
  ScratchDir scratch;
  std::string target = longTarget(scratch);
  ASSERT_EQ(target.size(), LONG_TARGET_LENGTH);
  // The name is 594 bytes: 3500 for the target, 1 for the slash and 594 make 4095, which leaves
  // room for the terminating zero in a 4096-byte path buffer.
  std::string name = nameOfLength(4095 - 1 - LONG_TARGET_LENGTH);
  // A copy would lengthen the path past what the system takes; the program
  // reads the file from inside the tree instead.
  std::string stream = EntryStreamBuilder()
                           .addFile("prog", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && cat \"$1\"\n",
                                    ENTRY_FLAG_EXECUTABLE)
                           .addFile(name, "edge")
                           .end()
                           .bytes();
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(makeBlob(stream), launcher, target));

  // The name reaches the script as "$1". The script first changes into its own directory, so cat
  // opens a relative path of 594 bytes and not the full 4095.
  ProcessResult result = runProcess({.argv = {launcher, name}});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, "edge");
}

// One byte over the bound is not treated as corrupt data: the launcher is expected to die by
// SIGABRT without printing anything. "kept" comes first so that part of the tree is already there
// when the long name is met.
TEST(ExtractionPathBound, PathOf4096BytesAbortsAfterRemovingTheTree) {
  ScratchDir scratch;
  std::string target = longTarget(scratch);
  // The name is 595 bytes, so 3500 + 1 + 595 = 4096, one more than the longest path accepted in
  // the test above.
  std::string name = nameOfLength(4096 - 1 - LONG_TARGET_LENGTH);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(
      EntryStreamBuilder().addFile("kept", "k").addFile(name, "over").addFile("never", "n"),
      launcher, target));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  EXPECT_TRUE(result.killedBy(SIGABRT)) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(pathExists(target)) << "the partly written tree was left behind";
  EXPECT_FALSE(pathExists(scratch / "copy"));
}

// ---------------------------------------------------------------------------
// Entries that would write outside the tree or over what stands in the way.

struct InTreeCase {
  const char* label;
  // Receives the directory outside the tree that links may point to.
  std::function<void(EntryStreamBuilder&, const std::string& outside)> records;
  // The entry that cannot be written, relative to the target, and why.
  const char* failingEntry;
  // An errno value. cannotWriteMessage gets it together with the full path, so a row pins down
  // both which entry fails and the reason reported for it.
  int error;
};

class InTreeRefusalTest : public ::testing::TestWithParam<InTreeCase> {};

// Each row first sets up an obstacle with one entry and then runs into it with a second. The
// directory outside the tree is compared before and after, because a write through a link might
// otherwise leave no trace in the launcher's own output.
TEST_P(InTreeRefusalTest, EndsWithCannotWriteAndTouchesNothingOutside) {
  const InTreeCase& row = GetParam();
  ScratchDir scratch;
  std::string target = scratch / "target";
  std::string outside = scratch / "outside";
  // Nothing else creates `outside`, so this relies on writeFile making missing parent directories.
  // The two files are what the link rows try to overwrite; their old content shows whether one got
  // through.
  writeFile(outside + "/planted.txt", "keep");
  writeFile(outside + "/file.txt", "outside file");
  TreeSnapshot before = snapshotTree(outside);

  EntryStreamBuilder body;
  row.records(body, outside);
  // Stands behind the failing entry, so the run has to stop at the failure rather than skip the
  // entry and carry on.
  body.addFile("never", "n");
  std::string launcher = scratch / "launcher";
  // The reason's wording is the C library's: glibc's here, as the test's
  // own strerror has it.
  ASSERT_TRUE(linkCopyOutLauncher(body, launcher, target, glibcTarget()));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  // The message must name the second entry of the row. If the first one were refused instead, the
  // path would differ and the test would fail.
  EXPECT_EQ(result.err, cannotWriteMessage(target + "/" + row.failingEntry, row.error));
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(pathExists(target)) << "the partly written tree was left behind";
  // The descriptions are compared first to give a readable difference on failure; the comparison
  // of the snapshots themselves then covers what a description may not show.
  EXPECT_EQ(describeTree(snapshotTree(outside)), describeTree(before));
  EXPECT_TRUE(snapshotTree(outside) == before) << "content outside the tree changed";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, InTreeRefusalTest,
    ::testing::Values(
        InTreeCase{"FileOverDirectory",
                   [](EntryStreamBuilder& b, const std::string&) {
                     // The first entry brings the directory "d" into being without an entry of its
                     // own, so the file "d" then meets a directory at its path.
                     b.addFile("d/x", "1").addFile("d", "2");
                   },
                   "d", EISDIR},
        InTreeCase{"LinkOverDirectory",
                   [](EntryStreamBuilder& b, const std::string&) {
                     // A link is never put in place of what already stands there, hence EEXIST
                     // here where a file at the same path gives EISDIR.
                     b.addFile("d/x", "1").addLink("d", "y");
                   },
                   "d", EEXIST},
        InTreeCase{"FileBelowFile",
                   [](EntryStreamBuilder& b, const std::string&) {
                     b.addFile("a", "1").addFile("a/b", "2");
                   },
                   "a/b", ENOTDIR},
        InTreeCase{"LinkBelowFile",
                   [](EntryStreamBuilder& b, const std::string&) {
                     b.addFile("a", "1").addLink("a/l", "x");
                   },
                   "a/l", ENOTDIR},
        InTreeCase{"FileThroughLinkedDirectory",
                   [](EntryStreamBuilder& b, const std::string& outside) {
                     // "d" does lead to a directory, yet the expected error is ENOTDIR: a link is
                     // not accepted as a parent, wherever it points. Had it been followed,
                     // outside/x would appear in the second snapshot.
                     b.addLink("d", outside).addFile("d/x", "2");
                   },
                   "d/x", ENOTDIR},
        InTreeCase{"NewDirectoryThroughLinkedDirectory",
                   [](EntryStreamBuilder& b, const std::string& outside) {
                     // Here the parent "new" is missing as well. Creating it through the link
                     // would already change the outside directory, even if the file itself were
                     // refused later.
                     b.addLink("d", outside).addFile("d/new/x", "2");
                   },
                   "d/new/x", ENOTDIR},
        InTreeCase{"FileThroughRelativeLinkedDirectory",
                   [](EntryStreamBuilder& b, const std::string&) {
                     // Target and outside are siblings in the scratch directory, so "../outside",
                     // resolved from the target, reaches the planted files. Following it would
                     // replace the "keep" in planted.txt.
                     b.addLink("d", "../outside").addFile("d/planted.txt", "overwritten");
                   },
                   "d/planted.txt", ENOTDIR},
        InTreeCase{"LinkThroughLinkedDirectory",
                   [](EntryStreamBuilder& b, const std::string& outside) {
                     // Creating a link writes to its parent directory too, so the parents of links
                     // need the same check as those of files.
                     b.addLink("d", outside).addLink("d/l", "x");
                   },
                   "d/l", ENOTDIR},
        InTreeCase{"FileThroughLinkAtItsPath",
                   [](EntryStreamBuilder& b, const std::string& outside) {
                     // The link is the last part of the path here, not a parent, so the error is
                     // ELOOP, as open gives for a link when told not to follow one.
                     b.addLink("f", outside + "/file.txt").addFile("f", "overwritten");
                   },
                   "f", ELOOP},
        InTreeCase{"FileThroughDanglingLink",
                   [](EntryStreamBuilder& b, const std::string& outside) {
                     // The link's destination does not exist, so there is nothing to overwrite;
                     // following the link while creating the file would make outside/created,
                     // which the snapshot would show as a new entry.
                     b.addLink("g", outside + "/created").addFile("g", "new");
                   },
                   "g", ELOOP}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A target directory that already exists is used only when it is a real,
// empty directory of the real user that nobody else can write to.

struct TargetCase {
  const char* label;
  // Set for rows that hand files to another user with chown, which an ordinary user may not do.
  // The test is skipped for them unless it runs as root.
  bool needsRoot;
  // Plants something at `target`; may add more below `area`.
  std::function<void(const std::string& area, const std::string& target)> plant;
  // How the refusal names what is wrong with it.
  const char* why;
};

// These two fit into the middle of the refusal message, after the quoted path and before the full
// stop, so they carry no punctuation of their own.
const char* const NOT_PRIVATE = "is not a private directory of yours";
const char* const NOT_EMPTY = "is not empty";

// The planted file makes the directory non-empty, so even one with acceptable owner and mode must
// be refused, and it shows whether content was touched. The mode is set by chmod because, unlike
// the mode given on creation, it is not cut down by the umask. The function returns void because
// ASSERT_EQ requires that.
void plantDirectory(const std::string& target, mode_t mode) {
  writeFile(target + "/planted.txt", "keep");
  ASSERT_EQ(chmod(target.c_str(), mode), 0);
}

class ExistingTargetTest : public ::testing::TestWithParam<TargetCase> {};

// Snapshots the whole area and not just the target, so that anything a launcher creates or changes
// behind a planted link, such as area/private or area/missing, is noticed as well.
TEST_P(ExistingTargetTest, IsRefusedUnlessPrivateOwnAndEmpty) {
  const TargetCase& row = GetParam();
  if (row.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  ScratchDir scratch;
  std::string area = scratch / "area";
  std::string target = area + "/target";
  // Made here because some rows call symlink directly, which needs the parent directory to exist.
  ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
  row.plant(area, target);
  // Taken after planting, so that the snapshot holds the planted state, which has to survive the
  // run unchanged.
  TreeSnapshot before = snapshotTree(area);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(EntryStreamBuilder().addFile("new.txt", "n"), launcher, target));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.err, "Error, target directory '" + target + "' " + row.why + ".\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(describeTree(snapshotTree(area)), describeTree(before));
  EXPECT_TRUE(snapshotTree(area) == before) << "content below the planted target changed";
}

INSTANTIATE_TEST_SUITE_P(
    Planted, ExistingTargetTest,
    ::testing::Values(
        TargetCase{"OtherUsersDirectory", true,
                   [](const std::string&, const std::string& target) {
                     // Mode 0700 would be fine for the user's own directory, so the foreign owner
                     // is the one thing left to refuse. The numeric id needs no account on the
                     // machine.
                     plantDirectory(target, 0700);
                     ASSERT_EQ(chown((target + "/planted.txt").c_str(), 12345, 12345), 0);
                     ASSERT_EQ(chown(target.c_str(), 12345, 12345), 0);
                   },
                   NOT_PRIVATE},
        TargetCase{
            "GroupWritable", false,
            [](const std::string&, const std::string& target) { plantDirectory(target, 0770); },
            NOT_PRIVATE},
        TargetCase{
            "WorldWritable", false,
            [](const std::string&, const std::string& target) { plantDirectory(target, 0777); },
            NOT_PRIVATE},
        TargetCase{
            "WritableByOthersOnly", false,
            [](const std::string&, const std::string& target) { plantDirectory(target, 0703); },
            NOT_PRIVATE},
        TargetCase{
            "StickyWorldWritable", false,
            [](const std::string&, const std::string& target) { plantDirectory(target, 01777); },
            NOT_PRIVATE},
        TargetCase{
            "RegularFile", false,
            [](const std::string&, const std::string& target) { writeFile(target, "keep", 0600); },
            NOT_PRIVATE},
        TargetCase{"LinkToPrivateDirectory", false,
                   [](const std::string& area, const std::string& target) {
                     // The directory behind the link is the user's own with mode 0700. Expecting
                     // NOT_PRIVATE instead of NOT_EMPTY shows that the link itself is judged, not
                     // the directory it leads to.
                     plantDirectory(area + "/private", 0700);
                     ASSERT_EQ(symlink((area + "/private").c_str(), target.c_str()), 0);
                   },
                   NOT_PRIVATE},
        TargetCase{"DanglingLink", false,
                   [](const std::string& area, const std::string& target) {
                     // The destination is missing, so a launcher that followed the link could
                     // mistake the target for one still to be created. The refusal has to come
                     // without area/missing being made.
                     ASSERT_EQ(symlink((area + "/missing").c_str(), target.c_str()), 0);
                   },
                   NOT_PRIVATE},
        TargetCase{
            "OwnPrivateDirectory", false,
            [](const std::string&, const std::string& target) { plantDirectory(target, 0700); },
            NOT_EMPTY},
        TargetCase{
            "OwnDirectoryReadableByOthers", false,
            [](const std::string&, const std::string& target) { plantDirectory(target, 0755); },
            NOT_EMPTY}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A target directory that cannot be created.

TEST(ExtractionTargetParent, RegularFileAsParent) {
  ScratchDir scratch;
  std::string plain = scratch / "plain-file";
  writeFile(plain, "keep");
  // Two levels are missing below the plain file. The message expected below names the file, the
  // part of the path that blocks the way, and not the target.
  std::string target = plain + "/sub/target";
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(EntryStreamBuilder(), launcher, target));

  ProcessResult result = runCopyOut(launcher, scratch / "copy");
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.err, "Error, couldn't trust '" + plain + "': " + strerror(ENOTDIR) + ".\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(readFile(plain), "keep");
}

TEST(ExtractionTargetParent, ReadOnlyParent) {
  ScratchDir scratch;
  std::string parent = scratch / "read-only";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  std::string target = parent + "/target";
  std::string launcher = scratch / "launcher";
  // The stream gets no entries from the test; the "prog" that the expected message names is the
  // one linkCopyOutLauncher adds, and it is the first thing written.
  ASSERT_TRUE(linkCopyOutLauncher(EntryStreamBuilder(), launcher, target));

  // A read-only mount stops root as well; a mode does so only for others.
  std::optional<ProcessResult> result =
      runOnPrivateTmpfs(parent, "ro,size=64k", {launcher}, scratch / "listing");
  bool onTmpfs = result.has_value();
  // Without a private mount the test falls back to a directory of mode 0555. Root ignores that
  // mode, so the fallback would prove nothing there and the test is skipped.
  if (!onTmpfs) {
    if (geteuid() == 0) GTEST_SKIP() << "no private mount namespace for a read-only parent";
    ASSERT_EQ(chmod(parent.c_str(), 0555), 0);
    result = runProcess({.argv = {launcher}});
  }
  EXPECT_TRUE(result->exitedWith(2)) << result->describe();
  // The two setups fail for different reasons: a read-only file system gives EROFS, a directory
  // without write permission EACCES.
  EXPECT_EQ(result->err, cannotWriteMessage(target + "/prog", onTmpfs ? EROFS : EACCES));
  EXPECT_EQ(result->out, "");
  if (onTmpfs) {
    // The directory on the private mount is checked through the listing file and not from here. A
    // lone "." means that nothing was left in it.
    EXPECT_EQ(readFile(scratch / "listing"), ".\n");
  } else {
    EXPECT_TRUE(listTree(parent).empty());
  }
}

// ---------------------------------------------------------------------------
// Writing content fails.

const char* const UNPACK_FAILED = "Error, couldn't unpack file to target path.: ";

// "big" is 3 << 20 bytes, 3 MiB, on a tmpfs of 1 MiB, so it cannot fit, while "small" in front of
// it is written first. The target lies one level down in "up", which does not exist beforehand
// either.
TEST(ExtractionWriteFailure, FullDiskRemovesTheTreeButNotItsParents) {
  ScratchDir scratch;
  std::string disk = scratch / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkCopyOutLauncher(
      EntryStreamBuilder().addFile("small", "s").addFile("big", patternedBytes(3 << 20, 7)),
      launcher, disk + "/up/target"));

  std::optional<ProcessResult> result =
      runOnPrivateTmpfs(disk, "size=1m", {launcher}, scratch / "listing");
  if (!result) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
  EXPECT_TRUE(result->exitedWith(2)) << result->describe();
  EXPECT_EQ(result->err, std::string(UNPACK_FAILED) + "No space left on device\n");
  EXPECT_EQ(result->out, "");
  // "up" stays although the run created it: cleaning up removes the target directory and what is
  // in it, not the parents made on the way there.
  EXPECT_EQ(readFile(scratch / "listing"), ".\n./up\n");
}

// Used by two suites that read errorText differently. InjectedWriteFailureTest puts UNPACK_FAILED
// in front of it; PermissionReportTest takes it as the complete line. Both add the newline
// themselves.
struct FaultCase {
  const char* label;
  // Environment variable names and values that faultEnvironment turns into the launcher's
  // environment; they choose which call fails and with which errno.
  std::map<std::string, std::string> faults;
  std::string errorText;
};

class InjectedWriteFailureTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedWriteFailureTest, EndsWithTheUnpackErrorReport) {
  const FaultCase& row = GetParam();
  ScratchDir scratch;
  std::string target = scratch / "target";
  std::string launcher = scratch / "launcher";
  // The file must be larger than the 70000 bytes after which the ShortWrite row starts to fail; at
  // 200000 the fault strikes in the middle of the content.
  ASSERT_TRUE(linkCopyOutLauncher(EntryStreamBuilder().addFile("big", patternedBytes(200000, 3)),
                                  launcher, target, glibcTarget()));

  ProcessResult result =
      runCopyOut(launcher, scratch / "copy", 022, faultEnvironment(row.faults, launcher));
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.err, UNPACK_FAILED + row.errorText + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(pathExists(target)) << "the partly written tree was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedWriteFailureTest,
    ::testing::Values(FaultCase{"ShortWrite",
                                {{"FAULT_SHORT_WRITE_AFTER", "70000"},
                                 {"FAULT_SHORT_WRITE_ERRNO", "EFBIG"}},
                                "File too large"},
                      FaultCase{"FailingClose", {{"FAULT_CLOSE", "EIO"}}, "Input/output error"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Setting the execute bits fails: reported, and the run goes on.

class PermissionReportTest : public ::testing::TestWithParam<FaultCase> {};

// Unlike a failed write, a failure to set the execute bits is not fatal: the remaining entries are
// still unpacked and the program is started, so the exit status is the program's own.
TEST_P(PermissionReportTest, IsReportedForEachFileAndTheRunCompletes) {
  const FaultCase& row = GetParam();
  ScratchDir scratch;
  // Unpacked files cannot become executable here, so the program is a link
  // to one that the test provides.
  std::string probe = scratch / "probe";
  // The copy-out script ends with status 7, which differs from both success and the launcher's own
  // 2, so seeing 7 proves that the program ran to its end.
  writeFile(probe, std::string(COPY_OUT_PROGRAM) + "exit 7\n", 0755);
  std::string stream = EntryStreamBuilder()
                           .addLink("start", probe)
                           .addFile("tool", "t", ENTRY_FLAG_EXECUTABLE)
                           .addFile("bin/more", "m", ENTRY_FLAG_EXECUTABLE)
                           .addFile("after.txt", "a")
                           .end()
                           .bytes();
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(makeBlob(stream), launcher, scratch / "target", glibcTarget()));

  ProcessResult result =
      runCopyOut(launcher, scratch / "copy", 022, faultEnvironment(row.faults, launcher));
  EXPECT_TRUE(result.exitedWith(7)) << result.describe();
  std::string line = row.errorText + "\n";
  // One line for each of the two files flagged executable, "tool" and "bin/more". The link and the
  // plain "after.txt" add none.
  EXPECT_EQ(result.err, line + line);
  EXPECT_EQ(result.out, "");
  TreeSnapshot copy = snapshotTree(scratch / "copy");
  // The two flagged files keep mode 0644, without execute bits but otherwise complete, and
  // "after.txt" shows that unpacking went on after both reports.
  EXPECT_EQ(describeTree(copy), describeTree({{".", directoryNode(0700)},
                                              {"start", linkNode(probe)},
                                              {"tool", fileNode("t", 0644)},
                                              {"bin", directoryNode(0700)},
                                              {"bin/more", fileNode("m", 0644)},
                                              {"after.txt", fileNode("a", 0644)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PermissionReportTest,
    ::testing::Values(
        FaultCase{"Fchmod", {{"FAULT_FCHMOD", "EPERM"}}, "fchmod: Operation not permitted"},
        FaultCase{"Fstat", {{"FAULT_FSTAT", "EIO"}}, "fstat: Input/output error"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zolvar::test

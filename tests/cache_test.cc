// Launchers packed with --cache: one published directory per content key,
// made atomically and reused; its whole-check and repair; termination during
// the first unpack; `zolvar cache list|prune`; and file times kept with
// --keep-times, restored by the launcher and by `zolvar extract`, clamped
// by --mtime or SOURCE_DATE_EPOCH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// Gives the part before the last slash: "/s/v0/myapp" becomes "/s/v0". A path without a slash
// comes back whole, because rfind then returns npos.
std::string directoryOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The output is built to be compared byte for byte. data/a is printed twice, once directly and
// once through the link, wc reads standard input so that it prints no file name, and sort fixes
// the order of the variables. A change here needs the same change in expectedOutput.
const char* const PROGRAM =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "echo \"dir=$here\"\n"
    "cat \"$here/data/a\" \"$here/data/link\"\n"
    "wc -c <\"$here/data/b\"\n"
    "env | grep '^ZOLVAR_' | sort\n";

constexpr int64_t KEPT_SECONDS = 981173106;  // 2001-02-03 04:05:06 UTC
// Nine digits without a leading zero, so std::to_string gives the same text as a fraction printed
// with nine decimals. Being nonzero, it also shows whether parts of a second survive.
constexpr long KEPT_NANOSECONDS = 123456789;

// Sets access and modification time alike. A failing ASSERT leaves only this helper: the failure
// is recorded, but the calling test goes on.
void setModified(const std::string& path, int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // AT_SYMLINK_NOFOLLOW changes a link's own times and not those of the file it leads to.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Looks at the entry itself, not at a link's target. It uses EXPECT because ASSERT cannot be used
// in a function that returns a value; with the struct zeroed, a failed lstat yields time 0 instead
// of garbage.
struct timespec modifiedOf(const std::string& path) {
  struct stat status = {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

void makeApp(const std::string& dir, const std::string& aText = "alpha\n") {
  writeFile(dir + "/run", PROGRAM, 0755);
  writeFile(dir + "/data/a", aText);
  writeFile(dir + "/data/b", std::string(50000, 'b'));
  // The target is relative, so the link leads to the copy of data/a next to it wherever the tree
  // is unpacked.
  ASSERT_EQ(symlink("a", (dir + "/data/link").c_str()), 0);
  // Has to follow the writing of data/a, which would set its time to now. Only this file gets the
  // fixed time; the others keep the time at which they were written.
  setModified(dir + "/data/a", KEPT_SECONDS, KEPT_NANOSECONDS);
}

// Builds only the beginning of what PROGRAM prints and stops after "ZOLVAR_ONEFILE_PARENT=", whose
// value the tests don't predict. Callers therefore check that the output starts with this text,
// not that it equals it. The text of data/a stands twice, for the file and for the link.
std::string expectedOutput(const std::string& directory, const std::string& launcher,
                           const std::string& aText = "alpha\n") {
  return "dir=" + directory + "\n" + aText + aText +
         "50000\nZOLVAR_ONEFILE_DIRECTORY=" + launcher.substr(0, launcher.rfind('/')) +
         "\nZOLVAR_ONEFILE_PARENT=";
}

// Takes the 32 hex digits of the key from the "dir=" line. The newline in the pattern ties the
// match to the end of that line, so a directory with a further suffix after the key doesn't match.
// Without a match the result is empty, which callers have to check for.
std::string keyOf(const std::string& launcherOutput, const std::string& prefix) {
  std::smatch found;
  std::regex pattern("dir=" + prefix + "-([0-9a-f]{32})\n");
  return std::regex_search(launcherOutput, found, pattern) ? found[1].str() : "";
}

// SetUp packs the launcher but doesn't run it, so each test starts with nothing published, and its
// first run is the one that unpacks.
class CachedLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    makeApp(scratch / "app");
    // A fatal failure in SetUp keeps the test body from running, so no test starts with a launcher
    // that wasn't packed.
    ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher,
                             {"--cache", "--spec", scratch / "cache/app"}));
  }

  // The same launcher for the glibc target, the one the fault shim reaches.
  void packForTheShim() {
    // Repeats SetUp's template and writes to the same path, so run() and published() work
    // unchanged afterwards. Tests call this before their first run, while the cache is still
    // empty.
    std::vector<std::string> options = {"--cache", "--spec", scratch / "cache/app"};
    options.insert(options.end(), glibcTarget().begin(), glibcTarget().end());
    ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher, options));
  }

  ProcessResult run(const std::map<std::string, std::string>& environment = {}) {
    return runProcess({.argv = {launcher}, .setEnvironment = environment});
  }

  // The one published directory, after a run that printed its name.
  std::string published(const ProcessResult& result) {
    // An unexpected output gives an empty key. That is recorded as a failure, and the path
    // returned then ends in "app-", which is no published directory.
    std::string key = keyOf(result.out, scratch / "cache/app");
    EXPECT_FALSE(key.empty()) << result.describe();
    return scratch / ("cache/app-" + key);
  }

  // Must stay declared before launcher, whose initializer uses it: members are initialized in the
  // order of their declaration.
  ScratchDir scratch;
  std::string launcher = scratch / "launcher";
};

TEST_F(CachedLauncher, FirstRunPublishesLaterRunsReuseWithoutWriting) {
  ProcessResult first = run();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::string directory = published(first);
  // rfind with position 0 can match only at the start, so a result of 0 means that the output
  // begins with the expected text. The same idiom is used throughout these tests.
  EXPECT_EQ(first.out.rfind(expectedOutput(directory, launcher), 0), 0u) << first.out;
  // The last 32 characters of the path are the key, and namesAtTopOf marks a directory with a
  // trailing slash. Comparing the whole list also shows that the run left no temporary sibling
  // behind.
  EXPECT_EQ(namesAtTopOf(scratch / "cache"),
            (std::vector<std::string>{"app-" + directory.substr(directory.size() - 32) + "/"}));
  struct stat before;
  ASSERT_EQ(stat((directory + "/data/b").c_str(), &before), 0);
  struct stat mode;
  ASSERT_EQ(stat(directory.c_str(), &mode), 0);
  // No permission bit may be set for group or others.
  EXPECT_EQ(mode.st_mode & 077, 0u);

  ProcessResult second = run();
  ASSERT_TRUE(second.exitedWith(0)) << second.describe();
  EXPECT_EQ(second.out.rfind(expectedOutput(directory, launcher), 0), 0u) << second.out;
  struct stat after;
  ASSERT_EQ(stat((directory + "/data/b").c_str(), &after), 0);
  // The same inode means that the file wasn't replaced. The change time goes further: a write,
  // chmod or rename of the file updates it and utimensat cannot set it back, so equal values show
  // that the second run left the file alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  // The cache holds the published tree and one entry more, the published directory itself.
  EXPECT_EQ(listTree(scratch / "cache").size(), listTree(directory).size() + 1);
}

TEST_F(CachedLauncher, ExitStatusAndSignalsAsForANormalRun) {
  ScratchDir other;
  writeFile(other / "app/run", "#!/bin/sh\nkill -TERM $$\n", 0755);
  std::string dying = other / "dying";
  ASSERT_TRUE(packLauncher(other / "app", "run", dying, {"--cache", "--spec", other / "c/x"}));
  // The first attempt unpacks and the second starts from the published directory; both must report
  // the program's death by SIGTERM as exit status 128 + 15 = 143.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProcessResult result = runProcess({.argv = {dying}});
    EXPECT_TRUE(result.exitedWith(128 + SIGTERM)) << result.describe();
  }
}

// Each of 8 first runs is held just before its rename until all 8 are there.
TEST_F(CachedLauncher, EightRacingFirstRunsShareOnePublishedDirectory) {
  const int runs = 8;
  // Lies beside the cache directory and not in it, so the final listing of the cache isn't
  // disturbed.
  std::string barrier = scratch / "barrier";
  ASSERT_EQ(mkdir(barrier.c_str(), 0700), 0);
  packForTheShim();
  std::map<std::string, std::string> environment = faultEnvironment(
      {{"FAULT_RENAME_BARRIER", barrier}, {"FAULT_RENAME_BARRIER_COUNT", std::to_string(runs)}},
      launcher);
  // The sanitizer runtime that a sanitized build preloads with the shim
  // reaches the plain tools the program runs too, whose leak check then
  // fails now and then when several run at once.
  if (sanitizerBuild()) environment["ASAN_OPTIONS"] = "detect_leaks=0";
  // All runs are started before the first is waited for. Waiting inside the first loop would leave
  // one run at the barrier for seven others that were never started.
  std::vector<RunningProcess> started;
  for (int i = 0; i < runs; ++i) {
    started.push_back(RunningProcess::start({.argv = {launcher}, .setEnvironment = environment}));
  }
  std::string directory;
  for (RunningProcess& process : started) {
    ProcessResult result = process.wait();
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // The first result names the directory, and every later output is compared with that same
    // path, so a run that used a directory of its own would fail.
    if (directory.empty()) directory = published(result);
    EXPECT_EQ(result.out.rfind(expectedOutput(directory, launcher), 0), 0u) << result.out;
  }
  // Eight entries show that each run got as far as the barrier. Without this check the test could
  // pass although a late run had simply found the directory already published.
  EXPECT_EQ(namesAtTopOf(barrier).size(), static_cast<size_t>(runs));
  // One name in the cache means that the runs that lost the race also removed their own unpacked
  // copies.
  EXPECT_EQ(namesAtTopOf(scratch / "cache"),
            (std::vector<std::string>{directory.substr(directory.rfind('/') + 1) + "/"}));
  EXPECT_EQ(readFile(directory + "/data/a"), "alpha\n");
}

TEST_F(CachedLauncher, DamagedDirectoryIsPublishedAfresh) {
  ProcessResult first = run();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::string directory = published(first);
  // Two kinds of damage at once: one file is missing, and the other is 10 bytes long instead of
  // 50000.
  ASSERT_EQ(unlink((directory + "/data/a").c_str()), 0);
  ASSERT_EQ(truncate((directory + "/data/b").c_str(), 10), 0);
  // What the user added goes with the damaged copy.
  writeFile(directory + "/added-by-user", "x");

  ProcessResult repaired = run();
  ASSERT_TRUE(repaired.exitedWith(0)) << repaired.describe();
  // Compared with the path from before the damage: the repaired copy is published under the same
  // name.
  EXPECT_EQ(repaired.out.rfind(expectedOutput(directory, launcher), 0), 0u) << repaired.out;
  EXPECT_EQ(readFile(directory + "/data/a"), "alpha\n");
  EXPECT_EQ(readFile(directory + "/data/b").size(), 50000u);
  EXPECT_FALSE(pathExists(directory + "/added-by-user"));
  EXPECT_EQ(namesAtTopOf(scratch / "cache").size(), 1u);
}

// The copy of the decoded manifest beside the tree spares later starts the
// decoding and decides nothing: whatever is done to it, damage to the tree
// is still found and the directory published afresh (with a new copy), and
// an intact tree still runs from the same directory, the copy as it was.
TEST_F(CachedLauncher, ManifestCopyHidesNoDamage) {
  ProcessResult first = run();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::string directory = published(first);
  std::string copy = directory + "/.zolvar.manifest";
  const std::string intact = readFile(copy);
  // The copy holds entry names as plain bytes. The edit in the last change below relies on this to
  // find its place.
  ASSERT_NE(intact.find("data/b"), std::string::npos);
  struct CopyChange {
    const char* name;
    std::function<void()> change;
  };
  // The lambdas capture by reference, so they act on the copy as it stands when they are called.
  // Each one starts from the intact copy, which the loop below has to guarantee.
  const CopyChange changes[] = {
      {"Removed", [&] { ASSERT_EQ(unlink(copy.c_str()), 0); }},
      {"Cut", [&] { ASSERT_EQ(truncate(copy.c_str(), intact.size() - 1), 0); }},
      {"ALink",
       [&] {
         // The link leads to exactly the right bytes, so only the fact that it is a link sets it
         // apart from the real copy.
         writeFile(scratch / "elsewhere", intact);
         ASSERT_EQ(unlink(copy.c_str()), 0);
         ASSERT_EQ(symlink((scratch / "elsewhere").c_str(), copy.c_str()), 0);
       }},
      // data/b's size made the 10 bytes that the damage leaves it.
      {"EditedToAgreeWithTheDamage",
       [&] {
         std::string edited = intact;
         // Skips the 6 characters of "data/b" and one byte after them, so the size field starts 7
         // bytes after the beginning of the match. A change in the manifest's layout would break
         // this offset.
         size_t size = edited.find("data/b") + 6 + 1;
         // The size is written as 8 bytes, lowest first, so 0x0a followed by seven zeros is 10.
         // The explicit length is needed because a string built from the literal alone would end
         // at the first zero byte.
         edited.replace(size, 8, std::string("\x0a\0\0\0\0\0\0\0", 8));
         writeFile(copy, edited, 0600);
       }},
  };
  for (const CopyChange& change : changes) {
    // The intact case comes first and puts the copy back by hand. The damaged case ends with a
    // fresh publication, whose new copy serves the next change.
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (damaged ? ", tree damaged" : ", tree intact"));
      // The inode is taken before the damage. Truncating keeps it, so a different inode after the
      // run can only come from a new file.
      struct stat before;
      ASSERT_EQ(stat((directory + "/data/b").c_str(), &before), 0);
      if (damaged) {
        ASSERT_EQ(truncate((directory + "/data/b").c_str(), 10), 0);
      }
      change.change();
      ProcessResult started = run();
      ASSERT_TRUE(started.exitedWith(0)) << started.describe();
      EXPECT_EQ(started.out.rfind(expectedOutput(directory, launcher), 0), 0u) << started.out;
      struct stat after;
      ASSERT_EQ(stat((directory + "/data/b").c_str(), &after), 0);
      EXPECT_EQ(after.st_size, 50000);
      // One line covers both cases: with an intact tree the inode must be the same, with a damaged
      // one it must differ.
      EXPECT_EQ(after.st_ino == before.st_ino, !damaged);
      if (damaged) {
        EXPECT_EQ(readFile(copy), intact);
      } else {
        // Restored for the next change.
        unlink(copy.c_str());
        writeFile(copy, intact, 0600);
      }
    }
  }
}

// doc/cache.md's promise: a link or a file in place of an entry discards the
// copy. Here it stands where the payload has a directory, and the link leads
// to files of the same names and sizes.
TEST_F(CachedLauncher, DirectoryReplacedByALinkOrAFileIsDamaged) {
  ProcessResult first = run();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::string directory = published(first);
  std::string elsewhere = scratch / "elsewhere";
  struct Replacement {
    const char* name;
    std::function<void()> replace;
  };
  // The link case runs first. Its repair gives back a real data directory, which the file case
  // then removes.
  for (const Replacement& replacement :
       {Replacement{"link",
                    [&] {
                      // Moving the real directory away gives the link a target with the right
                      // names, kinds and sizes.
                      ASSERT_EQ(rename((directory + "/data").c_str(), elsewhere.c_str()), 0);
                      // Six bytes, like "alpha\n", so a check that followed the link would find
                      // nothing wrong. The changed text would then show up in the program's
                      // output.
                      writeFile(elsewhere + "/a", "ALPHA\n");
                      ASSERT_EQ(symlink(elsewhere.c_str(), (directory + "/data").c_str()), 0);
                    }},
        Replacement{"file", [&] {
                      removeAll(directory + "/data");
                      writeFile(directory + "/data", "a file");
                    }}}) {
    SCOPED_TRACE(replacement.name);
    replacement.replace();
    ProcessResult repaired = run();
    ASSERT_TRUE(repaired.exitedWith(0)) << repaired.describe();
    EXPECT_EQ(repaired.out.rfind(expectedOutput(directory, launcher), 0), 0u) << repaired.out;
    struct stat status;
    // lstat is essential here: stat would follow a link left in place and report a directory.
    ASSERT_EQ(lstat((directory + "/data").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(namesAtTopOf(scratch / "cache").size(), 1u);
    removeAll(elsewhere);
  }
}

// A manifest long enough to be checked in chunks on several threads: an
// intact directory is reused as it is, and each damage the check covers is
// found wherever its chunk is checked: at the first, a middle or the last
// entry, in a directory whose files every chunk has, and deeper than the
// directories that the threads remember between them.
struct LongManifestDamage {
  const char* name;
  const char* entry;  // relative to the published directory
  // A plain function pointer, which both the lambdas without captures and
  // replaceDirectoryOfWithALink convert to.
  void (*damage)(const std::string& path);
};

constexpr int LONG_MANIFEST_FILES = 700;
// Counts "deep" itself as a level, so the path has 69 "/l" parts. The table below spells this path
// out, so a change here needs the same change there; otherwise the test fails when it opens the
// entry.
constexpr int DEEP_LEVELS = 70;

std::string longManifestFile(int index) {
  // Spreads consecutive files over 23 directories, so each directory has files from all over the
  // range. File 350 goes to d5, as 350 = 15 * 23 + 5, and file 699 to d9, as 699 = 30 * 23 + 9;
  // the table of damages uses these names.
  return "d" + std::to_string(index % 23) + "/f" + std::to_string(index);
}

std::string readLink(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink doesn't end the text with a zero byte, so the string is built from the returned
  // length. A failure gives an empty string.
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

std::string deepDirectory(int levels) {
  std::string path = "deep";
  // Starts at 1 because "deep" is the first level: 1 level gives "deep", 3 give "deep/l/l".
  for (int i = 1; i < levels; ++i) path += "/l";
  return path;
}

// A link where the payload has the entry's directory, leading to the same
// files and sizes with another content.
void replaceDirectoryOfWithALink(const std::string& path) {
  // For ".../d5/f350" the directory is ".../d5", it moves to ".../d5.moved", and the file
  // rewritten there is ".../d5.moved/f350".
  std::string directory = path.substr(0, path.rfind('/'));
  std::string moved = directory + ".moved";
  ASSERT_EQ(rename(directory.c_str(), moved.c_str()), 0);
  std::string file = moved + path.substr(path.rfind('/'));
  // The length stays the same and the bytes change. A check that looks through the link is
  // satisfied, and only the comparison of contents at the end of the test would tell.
  writeFile(file, std::string(readFile(file).size(), 'y'));
  ASSERT_EQ(symlink(moved.c_str(), directory.c_str()), 0);
}

// The names become parts of the test names, so they must be unique and consist of letters, digits
// and underscores. Each entry must exist in the tree that the test builds, or be the marker that
// the launcher adds.
const LongManifestDamage LONG_MANIFEST_DAMAGE[] = {
    {"FirstFileDeleted", "d0/f0", [](const std::string& path) { unlink(path.c_str()); }},
    {"MiddleFileTruncated", "d5/f350",
     [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
    {"MiddleFileGrown", "d5/f350",
     [](const std::string& path) { writeFile(path, readFile(path) + "more"); }},
    {"ExecutableLosesItsMode", "d5/f350",
     [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0644), 0); }},
    {"LastFileMadeALink", "d9/f699",
     [](const std::string& path) {
       // symlink doesn't replace an existing entry, so the file has to go first.
       unlink(path.c_str());
       ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
     }},
    {"FileMadeADirectory", "d9/f699",
     [](const std::string& path) {
       unlink(path.c_str());
       ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
     }},
    {"LinkMadeAFileOfItsSize", "d3/link",
     [](const std::string& path) {
       // The size of a link is the length of its target. With "f3" as its target, the link has 2
       // bytes, and so does the file written in its place, so only the kind of entry differs.
       std::string target = readLink(path);
       unlink(path.c_str());
       writeFile(path, target);
     }},
    {"MiddleDirectoryMadeALink", "d5/f350", replaceDirectoryOfWithALink},
    {"DirectoryMadeAFile", "d5/f350",
     [](const std::string& path) {
       std::string directory = path.substr(0, path.rfind('/'));
       removeAll(directory);
       writeFile(directory, "a file");
     }},
    {"DeepDirectoryMadeALink",
     "deep/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l"
     "/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l"
     "/l/l/l/l/l/l/l/f",
     replaceDirectoryOfWithALink},
    {"ShallowDirectoryOfTheDeepFileMadeALink", "deep/l/f", replaceDirectoryOfWithALink},
    {"MarkerDeleted", ".zolvar.cache", [](const std::string& path) { unlink(path.c_str()); }},
};

class LongManifest : public ::testing::TestWithParam<LongManifestDamage> {};

TEST_P(LongManifest, DamageAnywhereIsFoundAndAnIntactCopyReused) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  for (int i = 0; i < LONG_MANIFEST_FILES; ++i) {
    // Sizes run from 1 to 7 bytes and every fifth file is executable. File 350 thus has 1 byte,
    // which truncation to 0 changes, and mode 0755, which chmod to 0644 changes; another index in
    // the table might make those damages no damage at all.
    writeFile(scratch / ("app/" + longManifestFile(i)), std::string(i % 7 + 1, 'x'),
              i % 5 == 0 ? 0755 : 0644);
  }
  // Comes after the loop, which creates d3 along with its files. The target f3 lies in that same
  // directory, as 3 % 23 is 3.
  ASSERT_EQ(symlink("f3", (scratch / "app/d3/link").c_str()), 0);
  writeFile(scratch / ("app/" + deepDirectory(DEEP_LEVELS) + "/f"), "deepest");
  writeFile(scratch / "app/deep/l/f", "shallow");
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(scratch / "app", "run", launcher, {"--cache", "--spec", scratch / "cache/app"}));
  // Gives the path with the trailing slash that namesAtTopOf adds, so entry names are appended to
  // it directly. Anything but exactly one name gives an empty string, which the caller checks.
  auto published = [&] {
    std::vector<std::string> names = namesAtTopOf(scratch / "cache");
    return names.size() == 1 ? scratch / ("cache/" + names[0]) : std::string();
  };
  // Uses lstat, so a link is identified as itself. The mode includes the kind of entry, and a
  // missing path gives zeros for both values.
  auto identityOf = [](const std::string& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return std::make_pair(status.st_ino, status.st_mode);
  };
  ASSERT_TRUE(runProcess({.argv = {launcher}}).exitedWith(0));
  std::string directory = published();
  ASSERT_FALSE(directory.empty());
  std::string damaged = directory + GetParam().entry;
  auto intact = identityOf(damaged);
  // Kept from before the damage, because the launcher makes the marker and the packed tree has no
  // original to compare with.
  std::string marker = readFile(directory + ".zolvar.cache");

  ProcessResult reused = runProcess({.argv = {launcher}});
  ASSERT_EQ(reused.out, "ran\n") << reused.describe();
  // Checked before any damage is done: if the copy were replaced at every start, the new inode
  // further down would prove nothing.
  EXPECT_EQ(identityOf(damaged), intact);

  // Held open, the damaged entry's inode cannot be given to the repaired one.
  int held = open(damaged.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(held, 0);
  GetParam().damage(damaged);
  ProcessResult repaired = runProcess({.argv = {launcher}});
  close(held);
  ASSERT_EQ(repaired.out, "ran\n") << repaired.describe();
  // The inode must be new, while kind and permissions must be those of the first publication.
  EXPECT_NE(identityOf(damaged).first, intact.first);
  EXPECT_EQ(identityOf(damaged).second, intact.second);
  std::string original = scratch / ("app/" + std::string(GetParam().entry));
  // A link is compared by its target and a file by its bytes. The expected value comes from the
  // packed tree where the entry exists there, else it is the marker saved above.
  EXPECT_EQ(S_ISLNK(intact.second) ? readLink(damaged) : readFile(damaged),
            pathExists(original)
                ? (S_ISLNK(intact.second) ? readLink(original) : readFile(original))
                : marker);
  EXPECT_EQ(namesAtTopOf(scratch / "cache").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Damage, LongManifest, ::testing::ValuesIn(LONG_MANIFEST_DAMAGE),
                         [](const auto& info) { return std::string(info.param.name); });

// RUSAGE_CHILDREN covers only children that have ended and been waited for, and it adds up over
// the life of the test process. A single run is therefore measured as the difference between two
// calls around it.
double childrenCpuSeconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The check's helpers start before the published directory is locked; while
// a start waits seconds for a lock that another process holds, they sleep.
TEST(CachedLock, WaitedForWithoutTheCheckersSpinning) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  for (int i = 0; i < LONG_MANIFEST_FILES; ++i) {
    writeFile(scratch / ("app/" + longManifestFile(i)), "x");
  }
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(scratch / "app", "run", launcher, {"--cache", "--spec", scratch / "cache/app"}));
  // Publishes the directory before the measurement, so the work of unpacking isn't counted as time
  // spent waiting.
  ASSERT_TRUE(runProcess({.argv = {launcher}}).exitedWith(0));
  std::vector<std::string> names = namesAtTopOf(scratch / "cache");
  ASSERT_EQ(names.size(), 1u);
  // The trailing slash is cut off because the path is compared with the one in the error message,
  // which has none.
  std::string published = scratch / ("cache/" + names[0].substr(0, names[0].size() - 1));
  // O_CLOEXEC keeps the descriptor out of the launcher. A flock lock belongs to the open file, so
  // an inherited descriptor would share it.
  int holder = open(published.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  double before = childrenCpuSeconds();
  // The limit lies well above the 3 s wait, so the launcher gives up by itself and its own message
  // can be checked.
  ProcessResult held = runProcess({.argv = {launcher}, .timeout = std::chrono::seconds(20)});
  double spent = childrenCpuSeconds() - before;
  close(holder);
  EXPECT_TRUE(held.exitedWith(2)) << held.describe();
  EXPECT_EQ(held.err, "Error, couldn't lock '" + published + "': another process holds it.\n");
  // The wait is 3 s: one helper yielding through it alone would spend about as much.
  EXPECT_LT(spent, 1.0);
}

TEST_F(CachedLauncher, EditsThatKeepKindAndSizeStay) {
  ProcessResult first = run();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::string directory = published(first);
  // The new text has the same 6 bytes in length. Reuse checks kind and size and not contents, so
  // the edit survives and the second run prints it.
  writeFile(directory + "/data/a", "ALPHA\n");
  ProcessResult second = run();
  ASSERT_TRUE(second.exitedWith(0)) << second.describe();
  EXPECT_EQ(second.out.rfind(expectedOutput(directory, launcher, "ALPHA\n"), 0), 0u);
}

// A run that repairs the cache and one that starts from the published
// directory both remove what dead runs left, and keep what a run holds.
TEST_F(CachedLauncher, HalfMadeSiblingOfADeadRunIsRemoved) {
  ProcessResult first = run();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::string directory = published(first);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "repairing run" : "run from the published directory");
    // A sibling under construction is named after the published directory, with a dot and 11
    // characters added. These two differ only in that the test holds a lock on the second, which
    // marks it as belonging to a live run.
    std::string dead = directory + ".AAAAAAAAAAA";
    std::string held = directory + ".BBBBBBBBBBB";
    writeFile(dead + "/data/a", "half");
    writeFile(held + "/data/a", "half");
    chmod(dead.c_str(), 0700);
    chmod(held.c_str(), 0700);
    int holder = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // The whole-check fails, so this run makes a sibling of its own.
    if (damaged) {
      ASSERT_EQ(unlink((directory + "/data/a").c_str()), 0);
    }
    ProcessResult second = run();
    // Closed only after the run, because closing releases the lock and the launcher would then see
    // a sibling that nobody holds.
    close(holder);
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    EXPECT_FALSE(pathExists(dead));
    EXPECT_TRUE(pathExists(held + "/data/a"));
    EXPECT_EQ(readFile(directory + "/data/a"), "alpha\n");
    // The launcher rightly left this one, so the test removes it before the next round builds it
    // again.
    removeAll(held);
  }
}

TEST_F(CachedLauncher, FailedFirstUnpackLeavesNoSibling) {
  packForTheShim();
  // The fault is set in the environment of this run alone; the later run goes without it and has
  // to succeed from an empty cache.
  ProcessResult failed = run(faultEnvironment({{"FAULT_SHORT_WRITE_AFTER", "1000"}}, launcher));
  EXPECT_TRUE(failed.exitedWith(2)) << failed.describe();
  EXPECT_NE(failed.err.find("couldn't unpack file"), std::string::npos) << failed.err;
  EXPECT_EQ(namesAtTopOf(scratch / "cache"), std::vector<std::string>{});
  ProcessResult later = run();
  EXPECT_TRUE(later.exitedWith(0)) << later.describe();
}

std::string stracePath() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    // Returns the first candidate that may be executed. An empty result makes the caller skip its
    // test.
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The count of openat calls up to the one that opens data/b for writing
// (as "b", relative to data).
int openingOfDataB(const std::string& traceFile) {
  std::ifstream trace(traceFile);
  int calls = 0;
  for (std::string line; std::getline(trace, line);) {
    // Lines that don't begin with an openat call, such as notes about signals or the exit, are not
    // counted. The count starts at 1, as the "when=" of strace does, so a match on the third call
    // gives 3; 0 means that there was none.
    if (line.rfind("openat(", 0) != 0) continue;
    ++calls;
    if (line.find("\"b\", O_WRONLY") != std::string::npos) return calls;
  }
  return 0;
}

TEST_F(CachedLauncher, TerminationDuringTheFirstUnpackLeavesNoSibling) {
  std::string strace = stracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  std::string trace = scratch / "trace";
  // A leak check cannot run under a tracer.
  std::map<std::string, std::string> underTracer;
  if (sanitizerBuild()) underTracer["ASAN_OPTIONS"] = "detect_leaks=0";
  // A first, complete run under strace only finds out which openat call opens data/b. strace isn't
  // told to follow children, so the count covers the launcher's own process and not the program's.
  ProcessResult traced =
      runProcess({.argv = {strace, "-qq", "-e", "trace=openat", "-o", trace, launcher},
                  .setEnvironment = underTracer});
  if (!traced.exitedWith(0)) GTEST_SKIP() << "strace cannot trace here: " << traced.describe();
  int nth = openingOfDataB(trace);
  ASSERT_GT(nth, 0);
  // Without this the second run would find the published directory and never unpack, so the
  // counted call would be a different one.
  removeAll(scratch / "cache");

  // The launcher opens the same files in the same order as before, so SIGTERM arrives at the
  // opening of data/b, with data/a already unpacked or the tree at least begun. It must clean up
  // and exit with 2 instead of dying of the signal.
  ProcessResult interrupted =
      runProcess({.argv = {strace, "-qq", "-o", "/dev/null", "-e",
                           "inject=openat:signal=SIGTERM:when=" + std::to_string(nth), launcher},
                  .setEnvironment = underTracer});
  EXPECT_TRUE(interrupted.exitedWith(2)) << interrupted.describe();
  EXPECT_EQ(namesAtTopOf(scratch / "cache"), std::vector<std::string>{});
}

// The published directory passes the checks of any target: here the way to
// it leads through a directory that others may write to.
TEST(CachedPath, ThroughADirectoryOthersMayWriteIsRefused) {
  ScratchDir scratch;
  makeApp(scratch / "app");
  ASSERT_EQ(mkdir((scratch / "open").c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, for example from 0777 to 0755 under 022; chmod isn't, so
  // it really opens the directory to others.
  ASSERT_EQ(chmod((scratch / "open").c_str(), 0777), 0);
  ASSERT_TRUE(packLauncher(scratch / "app", "run", scratch / "launcher",
                           {"--cache", "--spec", scratch / "open/cache/app"}));
  ProcessResult result = runProcess({.argv = {scratch / "launcher"}});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_NE(result.err.find("couldn't trust '" + scratch / "open" + "'"), std::string::npos)
      << result.err;
  // The refusal has to come before anything is created below the open directory.
  EXPECT_FALSE(pathExists(scratch / "open/cache"));
}

TEST(CachedPack, RefusesPerRunVariablesAndTheReservedNames) {
  ScratchDir scratch;
  makeApp(scratch / "app");
  // A name that differs at each run could never be found again, so such a template is refused when
  // packing. The spellings vary in case to show that this doesn't get a variable through.
  for (const char* spec : {"/tmp/a-{PID}", "/tmp/{time}/a", "/tmp/a{TIME_US}", "/tmp/a-{Random}"}) {
    ProcessResult result = runTool({"pack", scratch / "app", "--program", "run", "-o",
                                    scratch / "out", "--cache", "--spec", spec});
    EXPECT_TRUE(result.exitedWith(1)) << spec << result.describe();
    EXPECT_NE(result.err.find("changes at every run"), std::string::npos) << result.err;
    EXPECT_FALSE(pathExists(scratch / "out"));
  }
  // The launcher puts its marker and its manifest copy at the top of the published directory under
  // these names, so a packed file of the same name would collide with them.
  for (const char* name : {".zolvar.cache", ".zolvar.manifest"}) {
    // A fresh tree for each name; in a shared one, the first reserved file would still be there to
    // cause the second refusal.
    ScratchDir reserved;
    makeApp(reserved / "app");
    writeFile(reserved / ("app/" + std::string(name)), "");
    ProcessResult result =
        runTool({"pack", reserved / "app", "--program", "run", "-o", reserved / "out", "--cache"});
    EXPECT_TRUE(result.exitedWith(1)) << name << result.describe();
    EXPECT_NE(result.err.find(std::string(name) + ": name reserved"), std::string::npos)
        << result.err;
    EXPECT_FALSE(pathExists(reserved / "out"));
  }
}

class CacheCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Launchers with the default template and `zolvar cache` both find the cache through this
    // variable, so the tests work in the scratch directory and leave the user's own cache alone.
    environment = {{"XDG_CACHE_HOME", scratch / "xdg"}};
    base = scratch / "xdg/zolvar";
  }

  ProcessResult zolvar(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess({.argv = argv, .setEnvironment = environment});
  }

  // Packs a version of an application with the default cached template,
  // into a launcher named `application`, and runs it once; returns its
  // published directory's name.
  std::string publishVersion(const std::string& aText, int64_t lastUsed,
                             const std::string& application = "myapp") {
    std::string dir = scratch / ("app-" + std::to_string(versions));
    // The number is raised only here, after its use for the tree, so both paths share it: the
    // first call uses app-0 and v0/myapp, the second app-1 and v1/myapp. Separate directories
    // allow several launchers with the same file name, from which the application's name is taken.
    std::string launcher = scratch / ("v" + std::to_string(versions++) + "/" + application);
    EXPECT_EQ(mkdir(directoryOf(launcher).c_str(), 0755), 0);
    makeApp(dir, aText);
    EXPECT_TRUE(packLauncher(dir, "run", launcher, {"--cache"}));
    ProcessResult result = runProcess({.argv = {launcher}, .setEnvironment = environment});
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    std::string key = keyOf(result.out, base + "/" + application);
    // The marker's modification time counts as the time of last use, so setting it back replaces
    // days of waiting. It is done after the run, which creates the marker.
    setModified(base + "/" + application + "-" + key + "/.zolvar.cache", lastUsed, 0);
    return application + "-" + key;
  }

  // A published directory as launchers of the earlier naming left it: named
  // after the program, its marker naming no application.
  std::string publishUnnamed(char keyDigit, int64_t lastUsed) {
    std::string key(32, keyDigit);
    std::string name = "run-" + key;
    writeFile(base + "/" + name + "/run", PROGRAM, 0755);
    // The marker has only the key. Current markers have a space and the application's name after
    // it.
    writeFile(base + "/" + name + "/.zolvar.cache", "zolvar cache " + key + "\n");
    EXPECT_EQ(chmod((base + "/" + name).c_str(), 0700), 0);
    setModified(base + "/" + name + "/.zolvar.cache", lastUsed, 0);
    return name;
  }

  ScratchDir scratch;
  std::map<std::string, std::string> environment;
  std::string base;
  int versions = 0;
};

TEST_F(CacheCommand, ListsAndPrunesOnlyWhatProvesToBeACacheDirectory) {
  int64_t now = time(nullptr);
  std::string old = publishVersion("one\n", now - 10 * 86400);
  std::string recent = publishVersion("two\n", now - 2 * 86400);
  // The directory is named after key eee..., while its marker below names fff..., so the two
  // contradict each other.
  std::string otherKey = std::string(32, 'e');
  // Look-alikes: no marker, a marker for another key, a link, a plain file.
  writeFile(base + "/run-" + std::string(32, 'a') + "/x", "");
  writeFile(base + "/run-" + otherKey + "/.zolvar.cache",
            "zolvar cache " + std::string(32, 'f') + " run\n");
  // The target is a bare name, resolved within base, so the link leads to a genuine published
  // directory. It must be passed over because it is a link.
  ASSERT_EQ(symlink(old.c_str(), (base + "/run-" + std::string(32, 'b')).c_str()), 0);
  writeFile(base + "/run-" + std::string(32, 'c'), "");
  std::string abandoned = base + "/" + recent + ".CCCCCCCCCCC";
  writeFile(abandoned + "/x", "");
  // Owner-only permissions, as on genuine directories, so that the look-alikes are told apart by
  // marker and key and not by their mode.
  chmod((base + "/run-" + std::string(32, 'a')).c_str(), 0700);
  chmod((base + "/run-" + otherKey).c_str(), 0700);
  chmod(abandoned.c_str(), 0700);

  ProcessResult listed = zolvar({"cache", "list"});
  ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
  std::vector<std::string> lines;
  std::istringstream stream(listed.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // Of the seven entries in base, only the two published directories and the unfinished one are
  // listed.
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  std::vector<std::string> states;
  for (const std::string& line : lines) {
    // Keeps the first column, the state, and the last, the path. The columns between them are left
    // out of the comparison.
    states.push_back(line.substr(0, line.find('\t')) + " " + line.substr(line.rfind('\t') + 1));
  }
  // Both lists are sorted, so the test doesn't depend on the order of the listing.
  std::sort(states.begin(), states.end());
  std::vector<std::string> expected = {"published " + base + "/" + old,
                                       "published " + base + "/" + recent,
                                       "unfinished " + abandoned};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(states, expected);

  ProcessResult pruned = zolvar({"cache", "prune"});
  ASSERT_TRUE(pruned.exitedWith(0)) << pruned.describe();
  // Without an age, prune removes a version because a more recently used one of the same
  // application exists, along with unfinished siblings that nobody holds.
  EXPECT_FALSE(pathExists(base + "/" + old));
  EXPECT_FALSE(pathExists(abandoned));
  EXPECT_TRUE(pathExists(base + "/" + recent + "/data/a"));
  for (char c : {'a', 'b', 'c'}) EXPECT_TRUE(pathExists(base + "/run-" + std::string(32, c)));
  EXPECT_TRUE(pathExists(base + "/run-" + otherKey + "/.zolvar.cache"));

  // Last used 2 days ago, the remaining version is within a limit of 3 days and beyond a limit of
  // 1. The second call shows that an age limit removes even an application's newest version.
  ProcessResult kept = zolvar({"cache", "prune", "--older-than", "3"});
  ASSERT_TRUE(kept.exitedWith(0)) << kept.describe();
  EXPECT_TRUE(pathExists(base + "/" + recent));
  ProcessResult removed = zolvar({"cache", "prune", "--older-than", "1"});
  ASSERT_TRUE(removed.exitedWith(0)) << removed.describe();
  EXPECT_EQ(removed.out, "removed " + base + "/" + recent + "\n");
  EXPECT_FALSE(pathExists(base + "/" + recent));
}

// Both applications' programs are named "run"; only versions of one
// application (one launcher name) count as older copies. Directories of the
// earlier naming are no versions of anything: only their age removes them.
TEST_F(CacheCommand, PruneCountsVersionsPerApplicationOnly) {
  int64_t now = time(nullptr);
  std::string older = publishVersion("one\n", now - 10 * 86400, "greeter");
  std::string newer = publishVersion("two\n", now - 2 * 86400, "greeter");
  std::string other = publishVersion("three\n", now - 5 * 86400, "counter");
  std::string unnamedOld = publishUnnamed('1', now - 10 * 86400);
  std::string unnamedNew = publishUnnamed('2', now - 2 * 86400);

  ProcessResult pruned = zolvar({"cache", "prune"});
  ASSERT_TRUE(pruned.exitedWith(0)) << pruned.describe();
  // Only greeter has two versions, so only its older one goes. counter, last used 5 days ago, is
  // the newest of its own application, and the unnamed pair isn't compared with each other.
  EXPECT_EQ(pruned.out, "removed " + base + "/" + older + "\n");
  for (const std::string& kept : {newer, other, unnamedOld, unnamedNew}) {
    EXPECT_TRUE(pathExists(base + "/" + kept + "/run")) << kept;
  }

  ProcessResult aged = zolvar({"cache", "prune", "--older-than", "7"});
  ASSERT_TRUE(aged.exitedWith(0)) << aged.describe();
  // Of the four left, with ages of 2, 5, 10 and 2 days, only the one of 10 days exceeds the limit
  // of 7.
  EXPECT_EQ(aged.out, "removed " + base + "/" + unnamedOld + "\n");
  EXPECT_EQ(namesAtTopOf(base).size(), 3u);
}

TEST_F(CacheCommand, PackNamesTheApplication) {
  makeApp(scratch / "app");
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher, {"--cache", "--cache-name", "tool"}));
  ProcessResult result = runProcess({.argv = {launcher}, .setEnvironment = environment});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  // The launcher's file is named "launcher", yet the directory begins with "tool": the option
  // takes precedence over the file name.
  std::string key = keyOf(result.out, base + "/tool");
  ASSERT_FALSE(key.empty()) << result.out;
  EXPECT_EQ(readFile(base + "/tool-" + key + "/.zolvar.cache"), "zolvar cache " + key + " tool\n");

  struct Refusal {
    std::vector<std::string> options;
    const char* message;
  };
  for (const Refusal& refusal :
       {Refusal{{"--cache", "--cache-name", "a/b"},
                "zolvar: --cache-name a/b: not a name of 1 to 210 letters, digits, '.', '_' and "
                "'-'\n"},
        Refusal{{"--cache", "--cache-name", ".."},
                "zolvar: --cache-name ..: not a name of 1 to 210 letters, digits, '.', '_' and "
                "'-'\n"},
        Refusal{{"--cache-name", "tool"}, "zolvar: --cache-name needs --cache\n"},
        Refusal{{"--cache", "--cache-name", "tool", "--spec", "/tmp/x"},
                "zolvar: --cache-name names the directory of the default template; --spec "
                "names it itself\n"}}) {
    std::vector<std::string> arguments = {"pack", scratch / "app",    "--program", "run",
                                          "-o",   scratch / "refused"};
    arguments.insert(arguments.end(), refusal.options.begin(), refusal.options.end());
    ProcessResult refused = runTool(arguments);
    // Compares the first line including its newline and ignores whatever follows. With no newline
    // in the output, npos + 1 wraps to 0 and the comparison is with an empty string, which fails.
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n') + 1), refusal.message)
        << refused.describe();
    EXPECT_FALSE(refused.exitedWith(0));
    EXPECT_FALSE(pathExists(scratch / "refused"));
  }
}

// A name is a byte string: one with a newline or a tab cannot forge a line
// or a column of the listing.
TEST_F(CacheCommand, ListEscapesNames) {
  std::string key(32, 'd');
  // Printed as it is, this name would end the real line and begin a second one that looks like a
  // published entry with all its columns.
  std::string application = "x\npublished\t2001-01-01 00:00\t0\tforged";
  std::string name = application + "-" + key;
  // The marker agrees with the directory's name in key and application, so the entry counts as
  // genuine and does get listed.
  writeFile(base + "/" + name + "/.zolvar.cache", "zolvar cache " + key + " " + application + "\n");
  ASSERT_EQ(chmod((base + "/" + name).c_str(), 0700), 0);
  ProcessResult listed = zolvar({"cache", "list"});
  ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out;
  // The newline and the tabs must appear as a backslash with a letter, while the real tab before
  // the path and the newline at the end stay as they are.
  EXPECT_NE(
      listed.out.find("\t" + base + "/x\\npublished\\t2001-01-01 00:00\\t0\\tforged-" + key + "\n"),
      std::string::npos)
      << listed.out;
}

TEST_F(CacheCommand, KeepsADirectoryThatALauncherHolds) {
  std::string name = publishVersion("one\n", time(nullptr) - 10 * 86400);
  int holder = open((base + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A shared lock is enough to keep the directory from being pruned. It has to be held until prune
  // has finished, hence the close after the run.
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  ProcessResult pruned = zolvar({"cache", "prune", "--older-than", "1"});
  close(holder);
  ASSERT_TRUE(pruned.exitedWith(0)) << pruned.describe();
  // A directory in use isn't an error: prune reports it and still exits with 0, although its 10
  // days exceed the limit.
  EXPECT_EQ(pruned.out, "kept " + base + "/" + name + ": in use\n");
  EXPECT_TRUE(pathExists(base + "/" + name + "/data/a"));
}

bool sameTime(const struct timespec& a, int64_t seconds, long nanoseconds) {
  return a.tv_sec == seconds && a.tv_nsec == nanoseconds;
}

TEST(KeptTimes, RestoredByTheLauncherAndByExtract) {
  ScratchDir scratch;
  makeApp(scratch / "app");
  // Replaces the script from makeApp with one that prints the modification time of its own data/a
  // with nine decimals, so the launcher's result can be read from the output.
  writeFile(scratch / "app/run", "#!/bin/sh\nstat -c '%.9Y' \"$(dirname \"$0\")/data/a\"\n", 0755);
  ASSERT_TRUE(packLauncher(scratch / "app", "run", scratch / "kept", {"--keep-times"}));
  ASSERT_TRUE(packLauncher(scratch / "app", "run", scratch / "plain"));

  ProcessResult kept = runProcess({.argv = {scratch / "kept"}});
  ASSERT_TRUE(kept.exitedWith(0)) << kept.describe();
  EXPECT_EQ(kept.out, std::to_string(KEPT_SECONDS) + "." + std::to_string(KEPT_NANOSECONDS) + "\n");
  ProcessResult plain = runProcess({.argv = {scratch / "plain"}});
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  // Without --keep-times the file has some other time, which shows that the match above is due to
  // the option.
  EXPECT_NE(plain.out, kept.out);

  ProcessResult extracted = runTool({"extract", scratch / "kept", scratch / "out"});
  ASSERT_TRUE(extracted.exitedWith(0)) << extracted.describe();
  EXPECT_TRUE(sameTime(modifiedOf(scratch / "out/data/a"), KEPT_SECONDS, KEPT_NANOSECONDS));
  ProcessResult verified = runTool({"verify", scratch / "kept"});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
}

TEST(KeptTimes, PythonUsesAPackedPycWithoutRewritingIt) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ScratchDir scratch;
  std::string app = scratch / "app";
  writeFile(app + "/mod.py", "VALUE = 'from the module'\n");
  // Far from now, so that a source written at unpacking would not match.
  setModified(app + "/mod.py", KEPT_SECONDS, 0);
  // SOURCE_DATE_EPOCH is removed because it makes py_compile write a .pyc checked by the source's
  // hash; the test would then pass whatever the file times were.
  ProcessResult compiled = runProcess(
      {.argv = {"/usr/bin/python3", "-c",
                "import py_compile; py_compile.compile('" + app + "/mod.py', doraise=True)"},
       .unsetEnvironment = {"SOURCE_DATE_EPOCH"}});
  ASSERT_TRUE(compiled.exitedWith(0)) << compiled.describe();
  std::vector<std::string> pycs;
  for (const std::string& entry : listTree(app + "/__pycache__")) pycs.push_back(entry);
  ASSERT_EQ(pycs.size(), 1u);
  std::string pyc = "__pycache__/" + pycs[0];
  std::string original = readFile(app + "/" + pyc);
  // With -v Python reports on standard error where it loaded each module from, so standard error
  // is joined to the output that the test searches.
  writeFile(app + "/run",
            "#!/bin/sh\ncd \"$(dirname \"$0\")\" && exec /usr/bin/python3 -v -c "
            "'import mod; print(mod.VALUE)' 2>&1\n",
            0755);
  ASSERT_TRUE(packLauncher(app, "run", scratch / "py",
                           {"--cache", "--keep-times", "--spec", scratch / "cache/py"}));

  ProcessResult result = runProcess({.argv = {scratch / "py"}});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.out.find("from the module"), std::string::npos);
  EXPECT_NE(result.out.find("code object from '"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("stale"), std::string::npos) << result.out;
  std::vector<std::string> published = namesAtTopOf(scratch / "cache");
  ASSERT_EQ(published.size(), 1u);
  // The name from namesAtTopOf ends in a slash, so the relative path follows directly. Equal bytes
  // show that Python didn't write the .pyc anew.
  EXPECT_EQ(readFile(scratch / ("cache/" + published[0] + pyc)), original);
}

// Packs the tree twice, its file times changed in between; true when both
// launchers are the same bytes.
bool samePackAcrossTimes(const std::vector<std::string>& options,
                         const std::map<std::string, std::string>& environment = {}) {
  ScratchDir scratch;
  makeApp(scratch / "app");
  std::vector<std::string> bytes;
  // Both times lie above the clamp of 1500000000 that callers use, so clamping makes them equal. A
  // clamp above 2000000000 would leave them different.
  for (int64_t seconds : {2000000000, 2100000000}) {
    for (const char* file : {"run", "data/a", "data/b"})
      setModified(scratch / "app" + "/" + file, seconds, 5);
    std::vector<std::string> argv = {toolPath(), "pack", scratch / "app", "--program",
                                     "run",      "-o",   scratch / "out", "--quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    // An inherited SOURCE_DATE_EPOCH would clamp the times behind the test's back. One caller sets
    // the same variable itself, so runProcess has to let the value set win over the removal.
    ProcessResult packed = runProcess(
        {.argv = argv, .setEnvironment = environment, .unsetEnvironment = {"SOURCE_DATE_EPOCH"}});
    EXPECT_TRUE(packed.exitedWith(0)) << packed.describe();
    bytes.push_back(readFile(scratch / "out"));
  }
  return bytes[0] == bytes[1];
}

TEST(KeptTimes, ClampedTimesKeepPackingReproducible) {
  EXPECT_TRUE(samePackAcrossTimes({"--cache"}));
  // The control case: with times kept and not clamped the bytes must differ, which shows that the
  // changed times really reach the launcher.
  EXPECT_FALSE(samePackAcrossTimes({"--keep-times"}));
  EXPECT_TRUE(samePackAcrossTimes({"--keep-times", "--mtime", "1500000000"}));
  EXPECT_TRUE(
      samePackAcrossTimes({"--keep-times", "--cache"}, {{"SOURCE_DATE_EPOCH", "1500000000"}}));
}

TEST(KeptTimes, MtimeIsClampNotReplacement) {
  ScratchDir scratch;
  makeApp(scratch / "app");
  // The clamp lies one second after the time of data/a, so that file is just below it, while
  // data/b, written a moment ago, is far above.
  ASSERT_TRUE(packLauncher(scratch / "app", "run", scratch / "out",
                           {"--keep-times", "--mtime", std::to_string(KEPT_SECONDS + 1)}));
  ASSERT_TRUE(runTool({"extract", scratch / "out", scratch / "x"}).exitedWith(0));
  // Older than the clamp: kept as it was; newer: the clamp itself.
  EXPECT_TRUE(sameTime(modifiedOf(scratch / "x/data/a"), KEPT_SECONDS, KEPT_NANOSECONDS));
  // The clamp is in whole seconds, so a clamped time has no nanoseconds left.
  EXPECT_TRUE(sameTime(modifiedOf(scratch / "x/data/b"), KEPT_SECONDS + 1, 0));
  // --mtime without --keep-times is refused, with status 2.
  ProcessResult refused =
      runTool({"pack", scratch / "app", "--program", "run", "-o", scratch / "y", "--mtime", "5"});
  EXPECT_TRUE(refused.exitedWith(2)) << refused.describe();
}

}  // namespace
}  // namespace zolvar::test

// Attacks on a run: another local user who owns a directory on the way,
// concurrent starts, templates that name a shared place, hostile limits and
// signals, and payload names made to forge the tool's listing. Races are
// driven by strace holding the launcher at the instant that matters.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tests/security_support.h"
#include "tests/strace_support.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

std::string untrustedMessage(const std::string& directory, const std::string& why) {
  return "Error, couldn't trust '" + directory + "': " + why + ".\n";
}
const char* const OTHER_OWNER = "it belongs to another user";
const char* const WRITABLE_NOT_STICKY = "others may write to it and it is not sticky";
const char* const GROUP_WRITABLE_NOT_STICKY = "its group may write to it and it is not sticky";

std::string targetMessage(const std::string& directory, const std::string& what) {
  return "Error, target directory '" + directory + "' " + what + ".\n";
}

bool packApp(const std::string& app, const std::string& launcher, const std::string& spec,
             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"--spec", spec, "--level", "1"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return packLauncher(app, "run", launcher, arguments);
}

// The entries are written by the main thread alone, or by worker threads
// from small independent frames.
struct Unpacking {
  const char* name;
  std::vector<std::string> packArguments;
  const char* threads;
};

const std::vector<Unpacking> UNPACKINGS = {
    {"one thread", {}, "1"},
    {"worker threads", {"--frame-size", "4096"}, "4"},
};

bool isRegularFile(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Names and contents of the files below `directory`.
std::vector<std::string> filesAndContents(const std::string& directory) {
  std::vector<std::string> entries;
  for (const std::string& entry : listTree(directory)) {
    const std::string path = directory + "/" + entry;
    entries.push_back(entry.back() == '/' || !isRegularFile(path) ? entry
                                                                  : entry + "=" + readFile(path));
  }
  return entries;
}

std::string onlyNameStartingWith(const std::string& directory, const std::string& prefix) {
  for (const std::string& name : namesAtTopOf(directory)) {
    if (name.rfind(prefix, 0) == 0)
      return name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  }
  ADD_FAILURE() << "nothing named " << prefix << "* in " << directory;
  return "missing";
}

// ---------------------------------------------------------------------------
// 1 and 2: a directory on the way belongs to another user, who swaps what the
// launcher made while it is held at the instant that matters.

struct SwapCase {
  const char* name;
  StopAt at;
  // Run as the other user in `shared` once the run is held; $T is the name
  // of the directory the run made there, $VICTIM the victim directory.
  const char* swap;
};

const std::vector<SwapCase> SWAP_CASES = {
    // All entries are written; the program about to be started is theirs.
    {"DirectorySwappedBeforeTheExec",
     {"", R"(^(clone|clone3|fork|vfork)\()", 1},
     "mv \"$T\" taken && mv evil \"$T\""},
    // The program is written; the rest would go through their link.
    {"LinkSwappedInWhileUnpacking",
     {"", R"(^fchmod\()", 0},
     "mv \"$T\" taken && ln -s \"$VICTIM\" \"$T\""},
    // The removal has begun; the rest of it would go through their link.
    {"LinkSwappedInDuringTheRemoval",
     {R"(^(wait4|waitid)\()", R"(^unlink(at)?\()", 0},
     "mv \"$T\" taken && ln -s \"$VICTIM\" \"$T\""},
};

// A launcher that unpacks twenty files and its program into
// <parent>/app-{PID}, and scratch/victim holding files of the same names.
std::string buildSwapScene(const ScratchDir& scratch, const std::string& parent) {
  for (int i = 0; i < 20; ++i) {
    // Not "f" + string: GCC 12 at -O3 sees an overlapping copy there (-Wrestrict).
    const std::string name = std::string("f").append(std::to_string(10 + i));
    writeFile(scratch / ("app/" + name), "payload");
    writeFile(scratch / ("victim/" + name), "victim's own");
  }
  writeFile(scratch / "app/run", "#!/bin/sh\necho legit\n", 0755);
  const std::string launcher = scratch / "launcher";
  return packApp(scratch / "app", launcher, parent + "/app-{PID}") ? launcher : "";
}

// The other user's program in shared/evil/run: it notes who ran it.
void plantProgramOf(const OtherUser& user, const std::string& shared) {
  ProcessResult planted =
      runAs(user, "cd '" + shared + "' && mkdir evil && printf '#!/bin/sh\\nid -u > " + shared +
                      "/ran-as\\n' > evil/run && chmod 755 evil/run");
  ASSERT_TRUE(planted.exitedWith(0)) << planted.describe();
}

void PrintTo(const SwapCase& row, std::ostream* out) {
  *out << row.name;
}

class OtherUsersParentTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(OtherUsersParentTest, IsRefusedBeforeAnythingIsMade) {
  const SwapCase& row = GetParam();
  std::string why;
  std::optional<OtherUser> user = otherUserAndStrace(why);
  if (!user) GTEST_SKIP() << why;
  ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const std::string shared = scratch / "shared";
  const std::string victim = scratch / "victim";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chown(shared.c_str(), user->uid, user->gid), 0);
  const std::string launcher = buildSwapScene(scratch, shared);
  ASSERT_FALSE(launcher.empty());
  ASSERT_NO_FATAL_FAILURE(plantProgramOf(*user, shared));
  const std::vector<std::string> victimBefore = filesAndContents(victim);

  StoppedRun run = runStoppedAt(scratch, {.argv = {launcher}}, row.at, [&] {
    const std::string made = onlyNameStartingWith(shared, "app-");
    ProcessResult swapped = runAs(
        *user, "cd '" + shared + "' && T='" + made + "' VICTIM='" + victim + "' && " + row.swap);
    EXPECT_TRUE(swapped.exitedWith(0)) << swapped.describe();
  });

  EXPECT_FALSE(pathExists(shared + "/ran-as"))
      << "the run started the other user's program as uid " << readFile(shared + "/ran-as");
  EXPECT_EQ(filesAndContents(victim), victimBefore) << "the run wrote or removed outside its tree";
  EXPECT_FALSE(run.stopped) << "the run got as far as the instant of the attack";
  EXPECT_TRUE(run.result.exitedWith(2)) << run.result.describe();
  EXPECT_EQ(run.result.err, untrustedMessage(shared, OTHER_OWNER));
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(listTree(shared), (std::vector<std::string>{"evil/", "evil/run"}));
}

INSTANTIATE_TEST_SUITE_P(Attacks, OtherUsersParentTest, ::testing::ValuesIn(SWAP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// In a parent nobody else may change, a swap can only be the user's own
// doing; still, writes and removal stay with the directory the run made.
TEST(PinnedTarget, SwapInATrustedParentRedirectsNothing) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  for (const SwapCase& row : {SWAP_CASES[1], SWAP_CASES[2]}) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    const std::string parent = scratch / "parent";
    const std::string victim = scratch / "victim";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    const std::string launcher = buildSwapScene(scratch, parent);
    ASSERT_FALSE(launcher.empty());
    const std::vector<std::string> victimBefore = filesAndContents(victim);

    StoppedRun run = runStoppedAt(scratch, {.argv = {launcher}}, row.at, [&] {
      const std::string made = onlyNameStartingWith(parent, "app-");
      ProcessResult swapped =
          runProcess({.argv = {"/bin/sh", "-c",
                               "cd '" + parent + "' && T='" + made + "' VICTIM='" + victim +
                                   "' && " + row.swap}});
      EXPECT_TRUE(swapped.exitedWith(0)) << swapped.describe();
    });
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(filesAndContents(victim), victimBefore) << run.result.describe();
    // The link is not the run's: it stays where it was put.
    EXPECT_TRUE(pathExists(parent + "/" + onlyNameStartingWith(parent, "app-")));
  }
}

// Every existing directory above the target must be root's or the user's,
// and sticky where others may write to it.
struct AncestorCase {
  const char* name;
  // Makes scratch/a (and what it needs); the template is scratch/a/b/app.
  std::function<void(const ScratchDir&, const OtherUser&)> plant;
  // The directory the message names, relative to scratch, and why.
  const char* named;
  const char* why;
};

const std::vector<AncestorCase> ANCESTOR_CASES = {
    {"OtherUsersDirectory",
     [](const ScratchDir& s, const OtherUser& u) {
       ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
       ASSERT_EQ(chown((s / "a").c_str(), u.uid, u.gid), 0);
     },
     "a", OTHER_OWNER},
    {"OtherUsersStickyDirectory",
     [](const ScratchDir& s, const OtherUser& u) {
       ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
       ASSERT_EQ(chmod((s / "a").c_str(), 01777), 0);
       ASSERT_EQ(chown((s / "a").c_str(), u.uid, u.gid), 0);
     },
     "a", OTHER_OWNER},
    {"WorldWritableWithoutSticky",
     [](const ScratchDir& s, const OtherUser&) {
       ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
       ASSERT_EQ(chmod((s / "a").c_str(), 0777), 0);
     },
     "a", WRITABLE_NOT_STICKY},
    {"GroupWritableWithoutSticky",
     [](const ScratchDir& s, const OtherUser&) {
       ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
       ASSERT_EQ(chmod((s / "a").c_str(), 0775), 0);
     },
     "a", GROUP_WRITABLE_NOT_STICKY},
    {"DeeperOtherUsersDirectory",
     [](const ScratchDir& s, const OtherUser& u) {
       ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
       ASSERT_EQ(mkdir((s / "a/b").c_str(), 0755), 0);
       ASSERT_EQ(chown((s / "a/b").c_str(), u.uid, u.gid), 0);
     },
     "a/b", OTHER_OWNER},
    // Judged where the link leads.
    {"LinkToOtherUsersDirectory",
     [](const ScratchDir& s, const OtherUser& u) {
       ASSERT_EQ(mkdir((s / "theirs").c_str(), 0755), 0);
       ASSERT_EQ(chown((s / "theirs").c_str(), u.uid, u.gid), 0);
       ASSERT_EQ(symlink((s / "theirs").c_str(), (s / "a").c_str()), 0);
     },
     "theirs", OTHER_OWNER},
    // A link of someone else could be pointed elsewhere later.
    {"OtherUsersLink",
     [](const ScratchDir& s, const OtherUser& u) {
       ASSERT_EQ(mkdir((s / "mine").c_str(), 0755), 0);
       ASSERT_EQ(symlink((s / "mine").c_str(), (s / "a").c_str()), 0);
       ASSERT_EQ(lchown((s / "a").c_str(), u.uid, u.gid), 0);
     },
     "a", OTHER_OWNER},
    {"StickyWorldWritable",
     [](const ScratchDir& s, const OtherUser&) {
       ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
       ASSERT_EQ(chmod((s / "a").c_str(), 01777), 0);
     },
     nullptr, nullptr},
};

void PrintTo(const AncestorCase& row, std::ostream* out) {
  *out << row.name;
}

class AncestorTest : public ::testing::TestWithParam<AncestorCase> {};

TEST_P(AncestorTest, IsTrustedOnlyWhenNoOneElseCanChangeIt) {
  const AncestorCase& row = GetParam();
  std::string why;
  std::optional<OtherUser> user = otherUser(why);
  if (!user) GTEST_SKIP() << why;
  ScratchDir scratch;
  row.plant(scratch, *user);
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, scratch / "a/b/app"));
  const std::vector<std::string> before = listTree(scratch / "a");

  ProcessResult r = runProcess({.argv = {launcher}});
  if (row.named == nullptr) {
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "ran\n");
    return;
  }
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.err, untrustedMessage(scratch / row.named, row.why));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listTree(scratch / "a"), before) << "the refused run made something";
}

INSTANTIATE_TEST_SUITE_P(Ancestors, AncestorTest, ::testing::ValuesIn(ANCESTOR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory that the run makes on the way, in a shared sticky place, may
// be made first by someone else between the check of the way and the run's
// mkdirat. Held there, the other user makes it (open to all); held again
// before the fork, they rename the run's directory aside and put their own
// in its place. The run must judge what it found and refuse it.
struct MadeOnTheWayCase {
  const char* name;
  std::vector<std::string> packArguments;
  const char* variable;   // set to the shared directory
  const char* component;  // what the run makes there
};

const std::vector<MadeOnTheWayCase> MADE_ON_THE_WAY_CASES = {
    {"PlainTemplate", {"--spec", "{TEMP}/app/{PID}"}, "TMPDIR", "app"},
    {"DefaultCache", {"--cache"}, "XDG_CACHE_HOME", "zolvar"},
};

TEST(MadeOnTheWay, ByAnotherUserFirstIsRefused) {
  std::string why;
  std::optional<OtherUser> user = otherUserAndStrace(why);
  if (!user) GTEST_SKIP() << why;
  for (const MadeOnTheWayCase& row : MADE_ON_THE_WAY_CASES) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    const std::string shared = scratch / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    writeFile(scratch / "app/run", "#!/bin/sh\necho legit\n", 0755);
    const std::string launcher = scratch / "launcher";
    std::vector<std::string> packArguments = row.packArguments;
    packArguments.insert(packArguments.end(), {"--level", "1"});
    ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher, packArguments));
    ASSERT_NO_FATAL_FAILURE(plantProgramOf(*user, shared));
    const std::string component = shared + "/" + row.component;

    StoppedRun run = runStoppedAtEach(
        scratch, {.argv = {launcher}, .setEnvironment = {{row.variable, shared}}},
        {{{"", "^mkdirat\\([0-9]+, \"" + std::string(row.component) + "\"", 1},
          [&] {
            ProcessResult made = runAs(*user, "mkdir -m 0777 '" + component + "'");
            EXPECT_TRUE(made.exitedWith(0)) << made.describe();
          }},
         {{"", R"(^(clone|clone3|fork|vfork)\()", 1},
          [&] {
            ProcessResult swapped =
                runAs(*user, "cd '" + component +
                                 "' && for T in *; do mv \"$T\" \"taken-$T\" && mkdir \"$T\" && "
                                 "cp ../evil/run \"$T/run\"; done");
            EXPECT_TRUE(swapped.exitedWith(0)) << swapped.describe();
          }}},
        [&] { removeAll(component); });

    EXPECT_FALSE(pathExists(shared + "/ran-as"))
        << "the run started the other user's program as uid " << readFile(shared + "/ran-as");
    EXPECT_EQ(run.stops, 1u) << "the run went on in the other user's directory";
    EXPECT_TRUE(run.result.exitedWith(2)) << run.result.describe();
    EXPECT_EQ(run.result.err, untrustedMessage(component, OTHER_OWNER));
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(listTree(component), std::vector<std::string>{}) << "the run wrote into it";
  }
}

// Made on the way by this run, in the same shared place, a directory is the
// run's own and stays; a later run takes it as it is.
TEST(MadeOnTheWay, ByTheRunItselfIsItsOwnAndStays) {
  ScratchDir scratch;
  const std::string shared = scratch / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, "{TEMP}/app/deeper/{PID}"));
  for (int start = 0; start < 2; ++start) {
    ProcessResult r = runProcess({.argv = {launcher}, .setEnvironment = {{"TMPDIR", shared}}});
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "ran\n");
  }
  EXPECT_EQ(listTree(shared), (std::vector<std::string>{"app/", "app/deeper/"}));
  struct stat status;
  ASSERT_EQ(stat((shared + "/app").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// A cached launcher whose template sits in a shared sticky directory: any
// user may open that directory, or one the user made readable, and lock it.
// No start waits on such a lock for good.
class OtherUsersLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    user = otherUser(why);
    if (!user) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
    ASSERT_TRUE(packApp(scratch / "app", launcher, shared + "/app", {"--cache"}));
  }

  // The other user's `flock DIRECTORY`, held until the test ends.
  void holdLock(const std::string& directory) {
    holder.emplace(RunningProcess::start(
        {.argv = {SETPRIV, "--reuid=" + std::to_string(user->uid),
                  "--regid=" + std::to_string(user->gid), "--clear-groups", "/usr/bin/flock",
                  directory, "-c", "echo held; exec sleep 60"}}));
    ASSERT_TRUE(holder->waitForOutput("held\n")) << holder->errSoFar();
  }

  ProcessResult start() {
    return runProcess({.argv = {launcher}, .timeout = std::chrono::seconds(20)});
  }

  ScratchDir scratch;
  std::string shared = scratch / "shared";
  std::string launcher = scratch / "launcher";
  std::optional<OtherUser> user;
  std::optional<RunningProcess> holder;
};

TEST_F(OtherUsersLock, OnTheSharedParentHoldsNoStart) {
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock is not installed";
  holdLock(shared);
  for (const char* start : {"first, unpacking", "second, from the published directory"}) {
    SCOPED_TRACE(start);
    ProcessResult r = this->start();
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "ran\n");
  }
}

TEST_F(OtherUsersLock, OnThePublishedDirectoryEndsTheStartAfterAWhile) {
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock is not installed";
  ProcessResult first = start();
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  std::vector<std::string> names = namesAtTopOf(shared);
  ASSERT_EQ(names.size(), 1u);
  const std::string published = shared + "/" + names[0].substr(0, names[0].size() - 1);
  // Readable by others, as a user may make it; still writable by no one else.
  ASSERT_EQ(chmod(published.c_str(), 0755), 0);
  holdLock(published);
  ProcessResult held = start();
  EXPECT_TRUE(held.exitedWith(2)) << held.describe();
  EXPECT_EQ(held.err, "Error, couldn't lock '" + published + "': another process holds it.\n");
  EXPECT_EQ(held.out, "");
  EXPECT_TRUE(pathExists(published + "/run"));
}

// With no lock on the parent, a start's cleanup may take another start's
// sibling between its making and its locking, and remove it: held right
// there, the first start lets a second one run whole, then draws another
// sibling and runs from what the second published.
TEST(CacheSibling, RemovedBeforeItIsLockedIsMadeAgain) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  writeFile(scratch / "app/data", "payload");
  const std::string launcher = scratch / "launcher";
  const std::string cache = scratch / "cache";
  ASSERT_TRUE(packApp(scratch / "app", launcher, cache + "/app", {"--cache"}));
  ProcessResult second;
  StoppedRun first = runStoppedAtEach(
      scratch, {.argv = {launcher}},
      {{{"", R"(^openat\([0-9]+, "app-[0-9a-f]{32}\.[-_A-Za-z0-9]{11}", O_RDONLY)", 0},
        [&] { second = runProcess({.argv = {launcher}}); }}},
      [&] { removeAll(cache); });
  EXPECT_TRUE(first.stopped);
  EXPECT_TRUE(second.exitedWith(0)) << second.describe();
  EXPECT_EQ(second.out, "ran\n");
  EXPECT_TRUE(first.result.exitedWith(0)) << first.result.describe();
  EXPECT_EQ(first.result.out, "ran\n");
  std::vector<std::string> names = namesAtTopOf(cache);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(readFile(cache + "/" + names[0] + "data"), "payload");
}

// zolvar extract holds the target and each directory below it open and
// writes relative to them: a directory renamed aside and replaced by a link
// while a large file is written leads nothing there.
TEST(Extract, ALinkSwappedInOnTheWayLeadsNothingThere) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "app/d1/big", std::string(4 << 20, 'B'));
  for (const char* name : {"f2", "f3"}) {
    writeFile(scratch / ("app/d1/" + std::string(name)), "payload");
    writeFile(scratch / ("victim/" + std::string(name)), "victim's own");
  }
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, "{TEMP}/app-{PID}"));
  const std::string out = scratch / "out";
  const std::string victim = scratch / "victim";
  const std::vector<std::string> victimBefore = filesAndContents(victim);

  StoppedRun run =
      runStoppedAtEach(scratch, {.argv = {toolPath(), "extract", launcher, out}},
                       {{{"", R"(^write\([0-9]+, "BBBB)", 0},
                         [&] {
                           ASSERT_EQ(rename((out + "/d1").c_str(), (out + "/taken").c_str()), 0);
                           ASSERT_EQ(symlink(victim.c_str(), (out + "/d1").c_str()), 0);
                         }}},
                       [&] { removeAll(out); });
  EXPECT_TRUE(run.stopped);
  EXPECT_EQ(filesAndContents(victim), victimBefore) << run.result.describe();
  EXPECT_TRUE(run.result.exitedWith(0)) << run.result.describe();
  EXPECT_EQ(readFile(out + "/taken/f3"), "payload");
}

// The target, and every directory below it that is already there, must be
// the user's or root's and writable by no one else unless sticky.
struct ExtractTargetCase {
  const char* name;
  const char* directory;  // made below scratch/out, "" for out itself
  mode_t mode;
  bool otherUsers;
  const char* why;  // nullptr: extracted
};

const std::vector<ExtractTargetCase> EXTRACT_TARGET_CASES = {
    {"OtherUsersTarget", "", 0755, true, OTHER_OWNER},
    {"WorldWritableTarget", "", 0777, false, WRITABLE_NOT_STICKY},
    {"GroupWritableTarget", "", 0775, false, GROUP_WRITABLE_NOT_STICKY},
    {"OtherUsersDirectoryBelow", "/d1", 0755, true, OTHER_OWNER},
    {"StickyTarget", "", 01777, false, nullptr},
};

TEST(Extract, IntoADirectoryOthersCanChangeIsRefused) {
  std::string why;
  std::optional<OtherUser> user = otherUser(why);
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "app/d1/f", "payload");
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, "{TEMP}/app-{PID}"));
  for (const ExtractTargetCase& row : EXTRACT_TARGET_CASES) {
    SCOPED_TRACE(row.name);
    if (row.otherUsers && !user) continue;
    const std::string out = scratch / "out";
    const std::string directory = out + row.directory;
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    if (directory != out) {
      ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(directory.c_str(), row.mode), 0);
    if (row.otherUsers) {
      ASSERT_EQ(chown(directory.c_str(), user->uid, user->gid), 0);
    }
    ProcessResult r = runTool({"extract", launcher, out});
    if (row.why == nullptr) {
      EXPECT_TRUE(r.exitedWith(0)) << r.describe();
      EXPECT_EQ(readFile(out + "/d1/f"), "payload");
    } else {
      EXPECT_TRUE(r.exitedWith(1)) << r.describe();
      EXPECT_EQ(r.err, "zolvar: " + directory + ": refusing to write into it: " + row.why + "\n");
      EXPECT_EQ(listTree(directory), std::vector<std::string>{});
    }
    removeAll(out);
  }
}

// ---------------------------------------------------------------------------
// 3: one run per directory. A second start of a launcher with a fixed
// template finds the first one's directory locked and changes nothing.

TEST(FixedTemplate, SecondStartIsRefusedWhileTheFirstRuns) {
  ScratchDir scratch;
  const std::string go = scratch / "go";
  writeFile(scratch / "app/data", "payload-data");
  writeFile(scratch / "app/run",
            "#!/bin/sh\nd=$(dirname \"$0\")\n"
            "[ \"$ROLE\" = first ] || exit 0\n"
            "echo ready\n"
            "while [ ! -e \"$GO\" ]; do sleep 0.02; done\n"
            "[ \"$(cat \"$d/data\")\" = payload-data ] || exit 7\n",
            0755);
  const std::string launcher = scratch / "launcher";
  const std::string target = scratch / "x/app";
  ASSERT_TRUE(packApp(scratch / "app", launcher, target));

  RunningProcess first = RunningProcess::start(
      {.argv = {launcher}, .setEnvironment = {{"ROLE", "first"}, {"GO", go}}});
  ASSERT_TRUE(first.waitForOutput("ready\n"));
  const std::vector<std::string> during = listTree(target);
  ProcessResult second = runProcess({.argv = {launcher}, .setEnvironment = {{"ROLE", "second"}}});
  EXPECT_TRUE(second.exitedWith(2)) << second.describe();
  EXPECT_EQ(second.err, targetMessage(target, "is in use by another run"));
  EXPECT_EQ(listTree(target), during);
  writeFile(go, "");
  ProcessResult r = first.wait();
  EXPECT_TRUE(r.exitedWith(0)) << "the first run lost its files\n" << r.describe();
  EXPECT_FALSE(pathExists(target));
  EXPECT_TRUE(isDirectory(scratch / "x")) << "only the directory the run made is removed";
}

// ---------------------------------------------------------------------------
// 4: a directory that is already there is used only when it is a real,
// private, empty directory of the user; what a run did not make stays.

TEST(ExistingTarget, NonEmptyDirectoryIsRefusedAndKept) {
  ScratchDir scratch;
  const std::string home = scratch / "home";
  writeFile(home + "/.bashrc", "keep");
  writeFile(home + "/documents/letter", "keep");
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, home));
  const std::vector<std::string> before = listTree(home);

  ProcessResult r = runProcess({.argv = {launcher}});
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.err, targetMessage(home, "is not empty"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listTree(home), before);
}

TEST(ExistingTarget, EmptyPrivateDirectoryIsUsedAndRemoved) {
  ScratchDir scratch;
  const std::string target = scratch / "empty";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, target));
  ProcessResult r = runProcess({.argv = {launcher}});
  EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_FALSE(pathExists(target));
}

// A template whose last component is empty or only names a shared place
// would unpack into that place itself.
TEST(SharedPlaceTemplate, IsRefusedByPack) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  for (const std::string spec : {"{HOME}", "{TEMP}", "{cache_dir}", "{PROGRAM_DIR}", "{TEMP}/",
                                 "/opt/x/{HOME}", "{HOME}/.", "{TEMP}/..", "{TEMP}//", ""}) {
    SCOPED_TRACE(spec);
    ProcessResult r = runTool(
        {"pack", scratch / "app", "--program", "run", "-o", scratch / "launcher", "--spec", spec});
    EXPECT_TRUE(r.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.err, "zolvar: --spec " + spec +
                         ": names a shared directory; end it with a name of its own, e.g. "
                         "{TEMP}/app-{PID}\n");
    EXPECT_FALSE(pathExists(scratch / "launcher"));
  }
  for (const std::string spec :
       {"{HOME}/.app", "{TEMP}/app-{PID}", "{TEMP}{TEMP}", "{PROGRAM_DIR}/.unpacked"}) {
    SCOPED_TRACE(spec);
    ProcessResult r = runTool({"pack", scratch / "app", "--program", "run", "-o",
                               scratch / "launcher", "--spec", spec, "--level", "1"});
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  }
}

// ---------------------------------------------------------------------------
// 5: an expansion that is empty or relative would write at / or in the
// working directory.

TEST(TargetExpansion, EmptyOrRelativeEndsTheRunTouchingNothing) {
  ScratchDir scratch;
  const std::string work = scratch / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // Relative names that land inside the scratch directory when the target
  // is empty and they are written at /.
  const std::string inScratch = scratch.path().substr(1);
  EntryStreamBuilder stream;
  stream.addFile(inScratch + "/run", "#!/bin/sh\necho ran\n", ENTRY_FLAG_EXECUTABLE)
      .addFile(inScratch + "/pwned", "x")
      .end();
  struct Case {
    const char* spec;
    const char* tmpdir;
    const char* expanded;
  };
  for (const Case& c : {Case{"{TEMP}{TEMP}", "/", ""}, Case{"{TEMP}/app", "rel", "rel/app"}}) {
    SCOPED_TRACE(c.spec);
    const std::string launcher = scratch / "launcher";
    ASSERT_TRUE(linkLauncher(makeBlob(stream.bytes()), launcher, c.spec));
    const std::vector<std::string> before = listTree(scratch.path());
    ProcessResult r = runProcess(
        {.argv = {launcher}, .setEnvironment = {{"TMPDIR", c.tmpdir}}, .workingDirectory = work});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.err, targetMessage(c.expanded, "is not an absolute path"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listTree(scratch.path()), before);
  }
}

// ---------------------------------------------------------------------------
// 6: hostile limits.

const char* const PRLIMIT = "/usr/bin/prlimit";

TEST(FileSizeLimit, OversizeEntryFailsLikeAWriteAndRemovesTheTree) {
  if (access(PRLIMIT, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(scratch / "app/big", std::string(3 << 20, 'b'));
  const std::string launcher = scratch / "launcher";
  const std::string trees = scratch / "trees";
  ASSERT_EQ(mkdir(trees.c_str(), 0755), 0);
  for (const Unpacking& unpacking : UNPACKINGS) {
    SCOPED_TRACE(unpacking.name);
    ASSERT_TRUE(packApp(scratch / "app", launcher, trees + "/t-{PID}", unpacking.packArguments));
    ProcessResult r = runProcess({.argv = {PRLIMIT, "--fsize=1048576", launcher},
                                  .setEnvironment = {{"ZOLVAR_THREADS", unpacking.threads}}});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.err, "Error, couldn't unpack file to target path.: " +
                         std::string(strerror(EFBIG)) + "\n");
    EXPECT_EQ(listTree(trees), std::vector<std::string>{});
  }
}

// The limit is lowered on the launcher once the program has run, so the
// removal finds no descriptor for the directory below the top.
TEST(RemovalFailure, WhatStaysIsSaidAndTheStatusIsTheProgramsOwn) {
  if (access(PRLIMIT, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  ScratchDir scratch;
  writeFile(scratch / "app/run",
            std::string("#!/bin/sh\n") + PRLIMIT +
                " --pid \"$ZOLVAR_ONEFILE_PARENT\" --nofile=4 || exit 99\nexit 3\n",
            0755);
  writeFile(scratch / "app/a/b/c", "deep");
  const std::string launcher = scratch / "launcher";
  const std::string target = scratch / "target";
  // The message's wording of EMFILE is the C library's: glibc's here, as
  // the test's own strerror has it.
  std::vector<std::string> packOptions = {"--spec", target, "--level", "1"};
  packOptions.insert(packOptions.end(), glibcTarget().begin(), glibcTarget().end());
  ASSERT_TRUE(packLauncher(scratch / "app", "run", launcher, packOptions));
  ProcessOptions options{.argv = {launcher}};
  skipLeakCheck(options);
  ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exitedWith(3)) << r.describe();
  EXPECT_EQ(r.err, "Error, couldn't remove '" + target + "/a': " + strerror(EMFILE) + "\n");
  EXPECT_TRUE(pathExists(target + "/a/b/c"));
}

TEST(DecoderAllocation, FailureInsideTheLibraryIsReportedAsMemory) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  if (sanitizerBuild()) GTEST_SKIP() << "the sanitizer's allocator makes other calls";
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(scratch / "app/data", std::string(1 << 20, 'd'));
  const std::string launcher = scratch / "launcher";
  const std::string trees = scratch / "trees";
  ASSERT_EQ(mkdir(trees.c_str(), 0755), 0);
  ASSERT_TRUE(packApp(scratch / "app", launcher, trees + "/t-{PID}"));
  const std::string trace = scratch / "trace";
  ProcessResult plain = runProcess({.argv = {stracePath(), "-qq", "-o", trace, launcher}});
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  // The decoder's window is the first large anonymous mapping after the
  // handlers are set; from there on no memory is to be had.
  std::optional<CallInstant> mmap = findInstant(
      trace, {R"(^rt_sigaction\(SIGTERM)",
              R"(^mmap\(NULL, [0-9]{7,}, PROT_READ\|PROT_WRITE, MAP_PRIVATE\|MAP_ANONYMOUS)", 0});
  ASSERT_TRUE(mmap) << readFile(trace);
  int brkBefore = 0;
  {
    std::ifstream lines(trace);
    int mmaps = 0;
    for (std::string line; std::getline(lines, line) && mmaps < mmap->nth;) {
      if (callName(line) == "mmap") ++mmaps;
      if (callName(line) == "brk") ++brkBefore;
    }
  }
  ProcessResult r = runProcess(
      {.argv = {stracePath(), "-qq", "-o", "/dev/null", "-e", "trace=mmap,brk", "-e",
                "inject=mmap:error=ENOMEM:when=" + std::to_string(mmap->nth) + "+", "-e",
                "inject=brk:retval=0:when=" + std::to_string(brkBefore + 1) + "+", launcher}});
  EXPECT_TRUE(r.exitedWith(2)) << r.describe();
  EXPECT_EQ(r.out, "Error, couldn't allocate memory.\n");
  EXPECT_EQ(listTree(trees), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// 7: a listing that names and link targets cannot forge.

TEST(Listing, EscapesControlCharactersAndBackslashes) {
  ScratchDir scratch;
  EntryStreamBuilder stream;
  stream.addFile("run", "#!/bin/sh\n", ENTRY_FLAG_EXECUTABLE)
      .addLink("README\n-\t1234\tdocs/manual.txt", "/etc/shadow")
      .addFile("back\\slash\x01\x7f", "12")
      .addLink("ok", "a\nb")
      .addFile("caf\xc3\xa9 \xff", "")
      .addLink("c1\xc2\x85", "t\xfe")
      .end();
  const std::string blob = scratch / "blob";
  writeFile(blob, makeBlob(stream.bytes()));

  ProcessResult listed = runTool({"list", blob});
  EXPECT_TRUE(listed.exitedWith(0)) << listed.describe();
  EXPECT_EQ(listed.out,
            "x\t10\trun\n"
            "l\t11\tREADME\\n-\\t1234\\tdocs/manual.txt -> /etc/shadow\n"
            "-\t2\tback\\\\slash\\001\\177\n"
            "l\t3\tok -> a\\nb\n"
            "-\t0\tcaf\xc3\xa9 \\377\n"
            "l\t2\tc1\\302\\205 -> t\\376\n");

  ProcessResult json = runTool({"list", "--json", blob});
  EXPECT_TRUE(json.exitedWith(0)) << json.describe();
  EXPECT_EQ(
      json.out,
      "{\"kind\":\"executable\",\"size\":10,\"name\":\"run\",\"target\":null}\n"
      "{\"kind\":\"link\",\"size\":11,\"name\":\"README\\n-\\t1234\\tdocs/manual.txt\","
      "\"target\":\"/etc/shadow\"}\n"
      "{\"kind\":\"file\",\"size\":2,\"name\":\"back\\\\slash\\u0001\\u007f\",\"target\":null}\n"
      "{\"kind\":\"link\",\"size\":3,\"name\":\"ok\",\"target\":\"a\\nb\"}\n"
      "{\"kind\":\"file\",\"size\":0,\"name\":null,\"name_hex\":\"636166c3a920ff\","
      "\"target\":null}\n"
      "{\"kind\":\"link\",\"size\":2,\"name\":\"c1\\u0085\",\"target\":null,"
      "\"target_hex\":\"74fe\"}\n");
}

// What pack stores is what was there: not a torn copy of a file being
// written, not its own earlier output, and never a source replaced by OUT.

TEST(PackInput, FileThatGrowsWhileReadFailsThePack) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\n", 0755);
  writeFile(app + "/data", std::string(100000, 'd'));
  // There from the start, so that the first, plain run (which writes it)
  // makes the same calls as the held one.
  const std::string out = scratch / "launcher";
  writeFile(out, "old");
  // Held right after the size of data is taken; then it grows. Without the
  // code filter, whose look for ELF headers opens data first.
  StoppedRun run = runStoppedAt(scratch,
                                {.argv = {toolPath(), "pack", app, "--program", "run", "-o", out,
                                          "--level", "1", "--no-code-filter"}},
                                {R"("[^"]*/data", O_RDONLY)", R"(^(newfstatat|fstat)\()", 0},
                                [&] { writeFile(app + "/data", std::string(100001, 'd')); });
  EXPECT_TRUE(run.stopped);
  EXPECT_TRUE(run.result.exitedWith(1)) << run.result.describe();
  EXPECT_EQ(run.result.err, "zolvar: " + app + "/data: file grew while being packed\n");
}

TEST(PackOutput, EarlierOutputInsideTheDirectoryIsNotPacked) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\n", 0755);
  const std::string out = app + "/launcher";
  ASSERT_TRUE(packApp(app, out, "{TEMP}/app-{PID}"));
  ProcessResult again = runTool({"pack", app, "--program", "run", "-o", out, "--level", "1"});
  EXPECT_TRUE(again.exitedWith(0)) << again.describe();
  EXPECT_EQ(again.err, "zolvar: warning: " + out + ": the earlier output at -o is not packed\n");
  ProcessResult listed = runTool({"list", out});
  EXPECT_EQ(listed.out, "x\t10\trun\n");
}

TEST(PackOutput, FileBeingPackedIsNeverReplaced) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\n", 0755);
  writeFile(app + "/data", "data");
  for (const std::string name : {"run", "data"}) {
    SCOPED_TRACE(name);
    const std::string out = app + "/" + name;
    ProcessResult r = runTool({"pack", app, "--program", "run", "-o", out, "--level", "1"});
    EXPECT_TRUE(r.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.err, "zolvar: -o " + out + ": is " + out + ", one of the files packed\n");
  }
  EXPECT_EQ(readFile(app + "/run"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(app + "/data"), "data");
}

// No file system takes a name component over 255 bytes.
TEST(Verify, ReportsANameComponentNoLauncherCanWrite) {
  ScratchDir scratch;
  const std::string component(256, 'n');
  EntryStreamBuilder stream;
  stream.addFile("run", "#!/bin/sh\n", ENTRY_FLAG_EXECUTABLE).addFile("a/" + component, "x").end();
  const std::string blob = scratch / "blob";
  writeFile(blob, makeBlob(stream.bytes()));
  ProcessResult r = runTool({"verify", blob});
  EXPECT_TRUE(r.exitedWith(1)) << r.describe();
  EXPECT_EQ(r.err, "zolvar: " + blob + ": entry name a/" + component +
                       " at stream offset 23 has a component longer than 255 bytes\n");
}

// ---------------------------------------------------------------------------
// 8: SIGHUP is a termination request, and signals ignored at the start stay
// ignored in the launcher and in the program.

TEST(Hangup, IsPassedOnAndTheTreeRemoved) {
  ScratchDir scratch;
  const std::string trees = scratch / "trees";
  ASSERT_EQ(mkdir(trees.c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* trap;
    int status;
    const char* out;
  };
  for (const Case& c : {Case{"trapped", "trap 'echo got-HUP; exit 7' HUP\n", 7, "ready\ngot-HUP\n"},
                        Case{"default", "", 128 + SIGHUP, "ready\n"}}) {
    SCOPED_TRACE(c.name);
    writeFile(scratch / "app/run",
              std::string("#!/bin/sh\n") + c.trap + "echo ready\nwhile :; do sleep 0.02; done\n",
              0755);
    const std::string launcher = scratch / "launcher";
    ASSERT_TRUE(packApp(scratch / "app", launcher, trees + "/t-{PID}"));
    RunningProcess p =
        RunningProcess::start({.argv = {launcher}, .timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(p.waitForOutput("ready\n"));
    ASSERT_TRUE(p.sendSignal(SIGHUP));
    ProcessResult r = p.wait();
    EXPECT_TRUE(r.exitedWith(c.status)) << r.describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(listTree(trees), std::vector<std::string>{});
  }
}

// A hangup of the terminal reaches the whole group, the program included, so
// the launcher passes on none; strace's injected signal carries SI_KERNEL as
// the terminal's does. The program ends by itself within the grace period.
TEST(Hangup, FromTheTerminalIsNotPassedOnAgain) {
  if (std::string unusable = straceUnusable(stracePath()); !unusable.empty()) {
    GTEST_SKIP() << unusable;
  }
  ScratchDir scratch;
  const std::string trees = scratch / "trees";
  ASSERT_EQ(mkdir(trees.c_str(), 0755), 0);
  writeFile(scratch / "app/run",
            "#!/bin/sh\ntrap 'echo got-HUP; exit 7' HUP\nsleep 0.5\necho done\nexit 5\n", 0755);
  const std::string launcher = scratch / "launcher";
  ASSERT_TRUE(packApp(scratch / "app", launcher, trees + "/t-{PID}"));
  ProcessOptions options{.argv = {stracePath(), "-qq", "-o", "/dev/null", "-e", "trace=waitid",
                                  "-e", "inject=waitid:signal=SIGHUP:when=1", launcher}};
  skipLeakCheck(options);
  ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exitedWith(5)) << r.describe();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(listTree(trees), std::vector<std::string>{});
}

uint64_t statusMask(const std::string& status, const std::string& field) {
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

uint64_t bit(int signo) {
  return uint64_t{1} << (signo - 1);
}

TEST(InheritedSignals, IgnoredOnesStayIgnoredInTheLauncherAndTheProgram) {
  ScratchDir scratch;
  const std::string report = scratch / "report";
  writeFile(scratch / "app/run",
            "#!/bin/sh\ncat /proc/$ZOLVAR_ONEFILE_PARENT/status > \"$REPORT.launcher\"\n"
            "exec cat /proc/self/status > \"$REPORT.program\"\n",
            0755);
  writeFile(scratch / "app/data", std::string(1 << 16, 'd'));
  const std::string launcher = scratch / "launcher";
  struct Case {
    const char* name;
    std::map<int, Disposition> dispositions;
    uint64_t ignored;
  };
  for (const Case& c :
       {Case{"background job",
             {{SIGINT, Disposition::Ignore}, {SIGQUIT, Disposition::Ignore}},
             bit(SIGINT) | bit(SIGQUIT)},
        Case{"nohup", {{SIGHUP, Disposition::Ignore}}, bit(SIGHUP)},
        Case{"all four and SIGXFSZ",
             {{SIGHUP, Disposition::Ignore},
              {SIGINT, Disposition::Ignore},
              {SIGQUIT, Disposition::Ignore},
              {SIGTERM, Disposition::Ignore},
              {SIGXFSZ, Disposition::Ignore}},
             bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT) | bit(SIGTERM) | bit(SIGXFSZ)},
        Case{"nothing", {}, 0}}) {
    for (const Unpacking& unpacking : UNPACKINGS) {
      SCOPED_TRACE(std::string(c.name) + ", " + unpacking.name);
      ASSERT_TRUE(packApp(scratch / "app", launcher, scratch / "t-{PID}", unpacking.packArguments));
      ProcessResult r =
          runProcess({.argv = {launcher},
                      .setEnvironment = {{"REPORT", report}, {"ZOLVAR_THREADS", unpacking.threads}},
                      .signalDispositions = c.dispositions});
      ASSERT_TRUE(r.exitedWith(0)) << r.describe();
      const uint64_t requests = bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT) | bit(SIGTERM);
      const std::string inLauncher = readFile(report + ".launcher");
      EXPECT_EQ(statusMask(inLauncher, "SigIgn") & (requests | bit(SIGXFSZ)), c.ignored);
      // The others are taken where the launcher waits, with no handler.
      EXPECT_EQ(statusMask(inLauncher, "SigCgt") & requests, uint64_t{0});
      EXPECT_EQ(statusMask(readFile(report + ".program"), "SigIgn"), c.ignored);
    }
  }
}

}  // namespace
}  // namespace zolvar::test

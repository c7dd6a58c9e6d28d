/*
 * Runs a table of templates through expandPathSpec and compares the return value, the text left in
 * the buffer and the bytes around it. For each row run, RowEnvironment sets the variables and the
 * program path first and puts them back afterwards. The expansion comes next, and the expected
 * text is completed last, because some of its placeholders stand for values that the expansion
 * itself leaves in the environment. Rows that abort or need another user id run in a child
 * process, so that the test process survives and keeps its own id.
 */
#include "naming/path_spec.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/payload_format.h"
#include "naming/default_path_spec.h"
#include "naming/own_executable.h"
#include "naming/run_stable.h"

namespace {

// nullopt: the variable is unset.
using Env = std::optional<std::string>;

// Failed means that false came back, and the partial text is still compared. Aborts means death by
// SIGABRT, with no text to compare.
enum class Outcome { Expanded, Failed, Aborts };

// The defaults describe the plain case, with the variables unset and ample room, so a row names
// only the fields in which it differs.
struct Row {
  std::string spec;
  Env tmpdir = std::nullopt;
  Env home = std::nullopt;
  Env xdgCache = std::nullopt;
  Env parent = std::nullopt;
  // What ownExecutablePath() reports; nullptr leaves /proc/self/exe.
  const char* program = nullptr;
  size_t capacity = 4096;
  Outcome outcome = Outcome::Expanded;
  // "$PID" stands for this process's id, "$PWDIR" for the password
  // database's home directory of the real user, "$TIME", "$TIME_US" and
  // "$RANDOM" for the memos that the expansion left in the environment.
  std::string text = "";
  // Runs in a child as a user id that has no password-database entry.
  bool asUserWithoutEntry = false;
};

// Whether this id really lacks an entry is looked up at run time before a row relies on it.
constexpr uid_t UID_WITHOUT_ENTRY = 12345;

// The search goes on behind the inserted text, so a value that itself contains the placeholder is
// not replaced again and the loop ends.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Looks up the real user id, as the expansion of {HOME} does when the variable is unset. The
// pointer belongs to the C library, so callers use it at once.
const char* passwordHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_dir : nullptr;
}

// Applies a row's environment and program path for the lifetime of the
// object; the drawn memos are always cleared so that each row draws afresh.
class RowEnvironment {
 public:
  explicit RowEnvironment(const Row& row) {
    const std::pair<const char*, Env> settings[] = {
        {"TMPDIR", row.tmpdir},      {"HOME", row.home},         {"XDG_CACHE_HOME", row.xdgCache},
        {PARENT_MEMO, row.parent},   {START_MEMO, std::nullopt}, {TIME_US_MEMO, std::nullopt},
        {RANDOM_MEMO, std::nullopt},
    };
    for (const auto& [name, value] : settings) {
      const char* before = getenv(name);
      // The old value is copied into a string before apply changes the variable, because the
      // pointer from getenv need not outlive a setenv. An absent variable is saved as nullopt, so
      // that the destructor removes it again instead of leaving it empty.
      saved_.emplace_back(name, before != nullptr ? Env(before) : std::nullopt);
      apply(name, value);
    }
    presetExeLinkText(row.program != nullptr ? row.program : "");
  }

  ~RowEnvironment() {
    for (const auto& [name, value] : saved_) apply(name.c_str(), value);
    presetExeLinkText("");
  }

 private:
  // Unset and empty are kept apart, since the expansion treats them differently: "{TEMP}/x" gives
  // "/tmp/x" with TMPDIR unset and "/x" with it empty.
  static void apply(const char* name, const Env& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::vector<std::pair<std::string, Env>> saved_;
};

// The result is gathered here rather than asserted on the spot, so that a child process can report
// it through mismatch as well.
struct Expansion {
  bool returned = false;
  std::string text;
  bool guardsIntact = false;
};

// Expands into exactly `capacity` bytes with guard bytes on both sides. The
// guard before the buffer is made of slashes, which a trim that runs past
// the start of the output would eat.
Expansion expandGuarded(const std::string& spec, size_t capacity) {
  constexpr size_t GUARD = 32;
  // The buffer is one block of guard, output and guard. A write past the capacity lands in the '#'
  // bytes, where it can be seen, rather than outside the vector.
  std::vector<char> buffer(GUARD + capacity + GUARD, '#');
  std::fill(buffer.begin(), buffer.begin() + GUARD, '/');
  char* out = buffer.data() + GUARD;
  Expansion expansion;
  expansion.returned = expandPathSpec(out, spec.c_str(), capacity);
  // strnlen keeps the read within the capacity even if the expansion left no NUL.
  expansion.text.assign(out, strnlen(out, capacity));
  expansion.guardsIntact =
      std::all_of(buffer.begin(), buffer.begin() + GUARD, [](char c) { return c == '/'; }) &&
      std::all_of(buffer.end() - GUARD, buffer.end(), [](char c) { return c == '#'; });
  return expansion;
}

// The substitute text makes a missing memo show up as a difference in the comparison, where a null
// pointer would break the string.
std::string memoText(const char* memo) {
  const char* value = getenv(memo);
  return value != nullptr ? value : "<no memo>";
}

// Empty when the expansion is what the row expects, else what differs.
std::string mismatch(const Row& row, const Expansion& got) {
  // Has to run after the expansion and in the same process, because the process id and the memos
  // are read at this point.
  std::string expected = replaced(row.text, "$PID", std::to_string(getpid()));
  if (const char* home = passwordHome()) expected = replaced(expected, "$PWDIR", home);
  // Goes before "$TIME", which is a prefix of it: the other way round, "$TIME_US" would become the
  // start time followed by "_US".
  expected = replaced(expected, "$TIME_US", memoText(TIME_US_MEMO));
  expected = replaced(expected, "$TIME", memoText(START_MEMO));
  expected = replaced(expected, "$RANDOM", memoText(RANDOM_MEMO));
  bool wantTrue = row.outcome == Outcome::Expanded;
  if (got.returned == wantTrue && got.text == expected && got.guardsIntact) return "";
  return std::string("returned ") + (got.returned ? "true" : "false") + " with \"" + got.text +
         "\", expected " + (wantTrue ? "true" : "false") + " with \"" + expected + "\"" +
         (got.guardsIntact ? "" : "; bytes outside the buffer were written");
}

// Names the row in failure messages. The template is cut to 40 characters, because some rows hold
// names of over a thousand.
std::string describe(const Row& row) {
  auto env = [](const char* name, const Env& value) {
    return value ? std::string(" ") + name + "=\"" + *value + "\"" : std::string();
  };
  std::string spec = row.spec.size() > 40 ? row.spec.substr(0, 40) + "..." : row.spec;
  return "spec \"" + spec + "\" capacity " + std::to_string(row.capacity) +
         env("TMPDIR", row.tmpdir) + env("HOME", row.home) + env("XDG_CACHE_HOME", row.xdgCache) +
         env(PARENT_MEMO, row.parent) +
         (row.program ? std::string(" program \"") + row.program + "\"" : "") +
         (row.asUserWithoutEntry ? " as a user without entry" : "");
}

// The capacities sit on the edge between fitting and not. "/h/.cache" has 9 characters and fits in
// 10 bytes; in 9 it fails with "/h/.cach", since ".cache" is literal text in the inner template.
// "{TEMP}" in 4 bytes aborts instead, "/tmp" being an inserted value.
std::vector<Row> expansionTable() {
  // Room given back by a trim can be used again: "{TEMP}x" with TMPDIR "/t//" fills 5 bytes with
  // the value and its NUL, the trim frees two, and the "x" then fits.
  constexpr Outcome FAILS = Outcome::Failed;
  constexpr Outcome ABORTS = Outcome::Aborts;
  // In "{ab{PID}x" the second brace starts the name afresh, so "ab" is dropped and the process id
  // is followed by "x". In "abc{PID" the name never closes and vanishes without a failure. A
  // parent memo of "0012" comes out with its zeros, as text rather than as a number.
  return {
      // Literals.
      {.spec = "", .text = ""},
      {.spec = "/var/tmp/plain dir", .text = "/var/tmp/plain dir"},
      {.spec = "abcd", .capacity = 5, .text = "abcd"},
      {.spec = "abcd", .capacity = 4, .outcome = FAILS, .text = "abc"},
      {.spec = "a}b", .text = "a}b"},

      // TEMP and the trim over the whole output.
      {.spec = "{TEMP}/x", .text = "/tmp/x"},
      {.spec = "{TEMP}/x", .tmpdir = "/t///", .text = "/t/x"},
      {.spec = "{TEMP}/x", .tmpdir = "", .text = "/x"},
      {.spec = "{TEMP}", .tmpdir = "/", .text = ""},
      {.spec = "a/{TEMP}/x", .tmpdir = "", .text = "a/x"},
      {.spec = "{TEMP}", .tmpdir = "rel//", .text = "rel"},
      {.spec = "{TEMP}", .tmpdir = "/t/{PID}", .text = "/t/{PID}"},
      {.spec = "{Temp}", .tmpdir = "/T", .text = "/T"},
      {.spec = "{TEMP}", .capacity = 5, .text = "/tmp"},
      {.spec = "{TEMP}", .capacity = 4, .outcome = ABORTS},
      {.spec = "{TEMP}x", .tmpdir = "/t//", .capacity = 5, .text = "/tx"},

      // HOME, from the variable or the password database.
      {.spec = "x{HOME}y", .home = "//", .text = "xy"},
      {.spec = "{HOME}{HOME}", .home = "/h/", .text = "/h/h"},
      {.spec = "{HOME}/x", .home = "", .text = "/x"},
      {.spec = "///{HOME}", .home = "/", .text = ""},
      {.spec = "{HOME}", .text = "$PWDIR"},
      {.spec = "a{HOME}", .outcome = FAILS, .text = "a", .asUserWithoutEntry = true},

      // CACHE_DIR, directly or through the nested "{HOME}/.cache".
      {.spec = "{CACHE_DIR}", .home = "/h/", .text = "/h/.cache"},
      {.spec = "{CACHE_DIR}", .home = "/h/", .xdgCache = "", .text = "/h/.cache"},
      {.spec = "{CACHE_DIR}", .home = "/h/", .xdgCache = "rel", .text = "/h/.cache"},
      {.spec = "{CACHE_DIR}", .home = "/h/", .xdgCache = "/c//", .text = "/c"},
      {.spec = "{CACHE_DIR}", .text = "$PWDIR/.cache"},
      {.spec = "a/{CACHE_DIR}", .home = "", .text = "a/.cache"},
      {.spec = "{cache_dir}", .outcome = FAILS, .text = "", .asUserWithoutEntry = true},
      {.spec = "{CACHE_DIR}", .home = "/h", .capacity = 10, .text = "/h/.cache"},
      {.spec = "{CACHE_DIR}", .home = "/h", .capacity = 9, .outcome = FAILS, .text = "/h/.cach"},

      // The program path and the two variables made from it.
      {.spec = "{PROGRAM}", .program = "/opt/app/tool.BIN", .text = "/opt/app/tool.BIN"},
      {.spec = "{PROGRAM_BASE}", .program = "/opt/app/tool.BIN", .text = "/opt/app/tool"},
      {.spec = "{PROGRAM_BASE}", .program = "/opt/app/toolbin", .text = "/opt/app/toolbin"},
      {.spec = "{program_base}", .program = "/x.Bin", .text = "/x"},
      {.spec = "{PROGRAM_BASE}", .program = ".bin", .text = ""},
      {.spec = "{PROGRAM_BASE}", .program = "bin", .text = "bin"},
      {.spec = "{PROGRAM_BASE}",
       .program = "/opt/app/tool.bin",
       .capacity = 18,
       .text = "/opt/app/tool"},
      {.spec = "{PROGRAM_BASE}", .program = "/opt/app/tool.bin", .capacity = 17, .outcome = ABORTS},
      {.spec = "/{PROGRAM}", .program = "/p/", .text = "//p/"},
      {.spec = "{PROGRAM_BASE}/x", .program = "/p/", .text = "/p//x"},
      {.spec = "{PROGRAM_DIR}", .program = "/opt/app/tool", .text = "/opt/app"},
      {.spec = "{PROGRAM_DIR}", .program = "/tool", .text = "/"},
      {.spec = "{PROGRAM_DIR}/x", .program = "/opt/app//tool", .text = "/opt/app/x"},
      {.spec = "{PROGRAM_DIR}", .program = "tool", .text = "."},

      // The run-stable values.
      {.spec = "{PID}", .parent = "0012", .text = "0012"},
      {.spec = "{pid}", .text = "$PID"},
      {.spec = "{Pid}", .text = "$PID"},
      {.spec = "{TIME}", .text = "$TIME"},
      {.spec = "{TIME_US}", .text = "$TIME_US"},
      {.spec = "{RANDOM}/{random}", .text = "$RANDOM/$RANDOM"},
      {.spec = "{time}{TIME_US}", .text = "$TIME$TIME_US"},
      {.spec = DEFAULT_PATH_SPEC,
       .tmpdir = "/elsewhere",
       .parent = "4242",
       .text = "/var/tmp/brindlewharf-installer-4242-$TIME_US-$RANDOM"},

      // Names that resolve to nothing, and unfinished ones.
      {.spec = "{}", .outcome = FAILS, .text = ""},
      {.spec = "{NOPE}", .outcome = FAILS, .text = ""},
      {.spec = "{P/D}", .outcome = FAILS, .text = ""},
      {.spec = "ab{NOPE}cd", .outcome = FAILS, .text = "ab"},
      {.spec = "abc{PID", .text = "abc"},
      {.spec = "{ab{PID}x", .text = "$PIDx"},
      {.spec = "{" + std::string(2000, 'A') + "}x", .outcome = FAILS, .text = ""},
      {.spec = "{" + std::string(1024, 'x') + "PID}", .outcome = FAILS, .text = ""},
  };
}

TEST(ExpandPathSpecTest, ExpandsEveryVariableAndFailsAsEachRowSays) {
  // Changing to another user id takes root, and the row means something only if the password
  // database does not know that id.
  const bool canDropToUserWithoutEntry = geteuid() == 0 && getpwuid(UID_WITHOUT_ENTRY) == nullptr;
  for (const Row& row : expansionTable()) {
    SCOPED_TRACE(describe(row));
    // Without a password entry for the current user there is no text to put in place of "$PWDIR",
    // so the row cannot be judged.
    if (row.text.find("$PWDIR") != std::string::npos && passwordHome() == nullptr) continue;
    if (row.asUserWithoutEntry && !canDropToUserWithoutEntry) {
      GTEST_LOG_(INFO) << "skipped without root: " << describe(row);
      continue;
    }
    // Set before a child is started, so that the expansion there sees the row's variables too; the
    // destructor restores them at the end of the iteration, also after a failed expectation.
    RowEnvironment environment(row);
    if (row.outcome == Outcome::Aborts) {
      EXPECT_EXIT(expandGuarded(row.spec, row.capacity), testing::KilledBySignal(SIGABRT), "");
    } else if (row.asUserWithoutEntry) {
      // The id is changed in the child, because giving up all three ids cannot be undone. Exit
      // status 3 means that the change was refused and 1 that the expansion differed; the
      // difference goes to stderr, which the death test captures and shows on failure.
      EXPECT_EXIT(
          {
            if (setresuid(UID_WITHOUT_ENTRY, UID_WITHOUT_ENTRY, UID_WITHOUT_ENTRY) != 0) _exit(3);
            std::string difference = mismatch(row, expandGuarded(row.spec, row.capacity));
            fputs(difference.c_str(), stderr);
            _exit(difference.empty() ? 0 : 1);
          },
          testing::ExitedWithCode(0), "");
    } else {
      // Comparing with an empty string makes the failure message print the difference itself, with
      // the row named by the trace above.
      EXPECT_EQ(mismatch(row, expandGuarded(row.spec, row.capacity)), "");
    }
  }
}

}  // namespace

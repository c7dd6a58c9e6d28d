// Failures met by the worker threads of the parallel unpacker, against the
// sequential reader (ZOLVAR_THREADS=1) on the same payload and faults: the
// run reports the failure that comes first in the stream with the same
// message and status, whichever thread met its failure first, and leaves
// nothing behind. The fault shim fails calls on chosen paths and, in the
// parallel run, holds one of them until the thread that met the other has
// ended, so the order in time is fixed rather than left to the scheduler.
// The shim is preloaded, so these launchers are the glibc ones.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "format/payload_index.h"
#include "launcher/stream_unpack.h"
#include "tests/extraction_support.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// Frames of two full zstd blocks and a bit: a worker decodes each in three
// pieces, so it writes records of a frame before meeting damage at its end.
constexpr uint64_t FRAME_SIZE = 262144;
constexpr uint64_t DECODE_PIECE = DECODE_PIECE_SIZE;

// The file that spans frames. No other path contains its name, so that a
// rule on it meets this file alone and not the data/bt files after it.
constexpr char SPLIT_FILE[] = "data/bs";

// prog, data/a00..a12 (20000 bytes each), data/bs (200000: it starts near the
// end of frame 0 and spans into frame 1), data/bt00..bt29 (2000), data/c00..c39
// (20000), data/z (150000), data/zz (100). Workers take the frames that make
// the most files first: frame 1, then those of c, and the last one, inside
// z, last, so that a held call never waits for the thread it runs on.
void writeTree(const std::string& app) {
  writeFile(app + "/prog", "#!/bin/sh\nexit 0\n", 0755);
  auto numbered = [](const char* prefix, int i) {
    return std::string("data/") + prefix + (i < 10 ? "0" : "") + std::to_string(i);
  };
  for (int i = 0; i < 13; ++i) writeFile(app + "/" + numbered("a", i), patternedBytes(20000, i));
  writeFile(app + "/" + SPLIT_FILE, patternedBytes(200000, 99));
  for (int i = 0; i < 30; ++i) {
    writeFile(app + "/" + numbered("bt", i), patternedBytes(2000, 200 + i));
  }
  for (int i = 0; i < 40; ++i) {
    writeFile(app + "/" + numbered("c", i), patternedBytes(20000, 100 + i));
  }
  writeFile(app + "/data/z", patternedBytes(150000, 98));
  writeFile(app + "/data/zz", patternedBytes(100, 97));
}

struct Record {
  std::string name;
  uint64_t start;  // in the entry stream
  uint64_t end;
};

struct Frame {
  uint64_t start;  // in the entry stream
  uint64_t end;
  uint64_t compressedOffset;
  uint64_t compressedSize;
};

// Where each record and frame lies, read from the payload's own index.
struct Layout {
  std::vector<Record> records;
  std::vector<Frame> frames;

  size_t frameOf(uint64_t position) const {
    size_t i = 0;
    while (i + 1 < frames.size() && frames[i + 1].start <= position) ++i;
    return i;
  }
  const Record& record(const std::string& name) const {
    for (const Record& r : records) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << "no record " << name;
    return records.front();
  }
  // The first record wholly inside the first `length` bytes of `frame`.
  const Record& firstWholeIn(size_t frame, uint64_t length) const {
    uint64_t end = std::min(frames[frame].end, frames[frame].start + length);
    for (const Record& r : records) {
      if (r.start >= frames[frame].start && r.end <= end) return r;
    }
    ADD_FAILURE() << "no record wholly inside frame " << frame;
    return records.front();
  }
};

Layout layoutOf(const std::string& blob) {
  Layout layout;
  PayloadIndex index = {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  BlobManifest manifest(blob);
  EXPECT_EQ(manifest.readIndex(bytes, blob.size(), &index), IndexStatus::Valid);
  ManifestCursor cursor = index.manifest;
  ManifestEntry entry;
  uint64_t at = 0;
  while (nextManifestEntry(&cursor, &entry)) {
    uint64_t length = entryRecordLength(entry.nameLength, entry.flags, entry.size);
    layout.records.push_back({std::string(entry.name, entry.nameLength), at, at + length});
    at += length;
  }
  at = 0;
  for (uint32_t i = 0; i < index.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(index, i);
    layout.frames.push_back(
        {at, at + frame.decodedSize, frame.compressedOffset, frame.compressedSize});
    at += frame.decodedSize;
  }
  return layout;
}

enum class Damage { None, FrameStart, FrameEnd };

// FrameStart: the frame's first block header gets the reserved block type,
// which the decoder refuses before it yields a byte. FrameEnd: the frame's
// checksum no longer matches, which shows only once all of it is decoded.
void damageFrame(std::string& blob, const Frame& frame, Damage damage) {
  char* at = blob.data() + frame.compressedOffset;
  if (damage == Damage::FrameEnd) {
    at[frame.compressedSize - 1] = static_cast<char>(at[frame.compressedSize - 1] ^ 0x5a);
    return;
  }
  unsigned char descriptor = static_cast<unsigned char>(at[4]);
  bool singleSegment = (descriptor & 0x20) != 0;
  static const size_t DICTIONARY_ID_SIZE[] = {0, 1, 2, 4};
  static const size_t CONTENT_SIZE_SIZE[] = {0, 2, 4, 8};
  size_t contentSizeSize = CONTENT_SIZE_SIZE[descriptor >> 6];
  if ((descriptor >> 6) == 0 && singleSegment) contentSizeSize = 1;
  size_t header =
      4 + 1 + (singleSegment ? 0 : 1) + DICTIONARY_ID_SIZE[descriptor & 3] + contentSizeSize;
  at[header] = static_cast<char>(at[header] | 0x06);
}

// What a rule picks from the layout.
enum class Role {
  Early,     // a file wholly inside frame 1
  InFrame2,  // a file in the first piece that a worker decodes of frame 2
  Late,      // a file wholly inside the last frame
  Split,     // data/bs, which spans frames 0 and 1
};

struct Rule {
  const char* call;  // "create", "write" or "close" (fault_shim.c); none: no rule
  Role role;
  const char* error;  // empty: the call passes, it only marks an instant
};

enum class Expect { CannotWrite, UnpackFailed, Decode };

struct Outcome {
  Expect expect;
  Role role;          // whose path or error is reported
  const char* error;  // the error reported, but for Decode
};

struct DamagedFrame {
  Damage damage;
  // By number, or -1 for the frame after the one data/bs begins in, -2 for
  // the frame after the one it ends in.
  int frame;
};

struct FailureRow {
  const char* name;
  Rule first;
  Rule second;
  // In the parallel run the first call of this rule (1 or 2) waits until the
  // thread that met the other one has ended.
  int waits;
  DamagedFrame damaged;
  Outcome outcome;
};

void PrintTo(const FailureRow& row, std::ostream* out) {
  *out << row.name;
}

const DamagedFrame INTACT = {Damage::None, 0};
const Outcome DECODE = {Expect::Decode, Role::Early, ""};

const FailureRow ROWS[] = {
    {"CreateEarlyAndWriteLateLaterFailsFirst",
     {"create", Role::Early, "EACCES"},
     {"write", Role::Late, "ENOSPC"},
     1,
     INTACT,
     {Expect::CannotWrite, Role::Early, "EACCES"}},
    {"WriteEarlyAndCreateLateLaterFailsFirst",
     {"write", Role::Early, "EIO"},
     {"create", Role::Late, "EACCES"},
     1,
     INTACT,
     {Expect::UnpackFailed, Role::Early, "EIO"}},
    {"WriteEarlyAndWriteLateLaterFailsFirst",
     {"write", Role::Early, "EIO"},
     {"write", Role::Late, "ENOSPC"},
     1,
     INTACT,
     {Expect::UnpackFailed, Role::Early, "EIO"}},
    // Frame 2 is written in part, then found damaged after the last frame's
    // write has failed.
    {"DamageBeforeALaterWriteThatFailsFirst",
     {"create", Role::InFrame2, ""},
     {"write", Role::Late, "ENOSPC"},
     1,
     {Damage::FrameEnd, 2},
     DECODE},
    {"WriteBeforeDamageFoundFirst",
     {"write", Role::Early, "EIO"},
     {"create", Role::InFrame2, ""},
     1,
     {Damage::FrameEnd, 2},
     {Expect::UnpackFailed, Role::Early, "EIO"}},
    // data/bs's first write unit runs into the damaged frame, which is met
    // before any of the unit is written.
    {"SplitFileWriteAndDamageInItsFirstChunk",
     {"write", Role::Split, "EIO"},
     {},
     0,
     {Damage::FrameStart, -1},
     DECODE},
    // data/bs is closed once its last byte is written, before any later frame
    // is read.
    {"SplitFileCloseBeforeLaterDamage",
     {"close", Role::Split, "EIO"},
     {},
     0,
     {Damage::FrameStart, -2},
     {Expect::UnpackFailed, Role::Split, "EIO"}},
};

std::string nameFor(const Layout& layout, Role role) {
  switch (role) {
    case Role::Early:
      return layout.firstWholeIn(1, FRAME_SIZE * 2).name;
    case Role::InFrame2:
      return layout.firstWholeIn(2, DECODE_PIECE).name;
    case Role::Late: {
      const Frame& last = layout.frames.back();
      for (auto r = layout.records.rbegin(); r != layout.records.rend(); ++r) {
        if (r->start >= last.start) return r->name;
      }
      ADD_FAILURE() << "no record inside the last frame";
      return {};
    }
    case Role::Split:
      return SPLIT_FILE;
  }
  return {};
}

size_t damagedFrameOf(const Layout& layout, int chosen) {
  const Record& split = layout.record(SPLIT_FILE);
  if (chosen == -1) return layout.frameOf(split.start) + 1;
  if (chosen == -2) return layout.frameOf(split.end - 1) + 1;
  return static_cast<size_t>(chosen);
}

// The geometry the rows are written for, checked rather than assumed.
void expectRowsFit(const Layout& layout) {
  ASSERT_GE(layout.frames.size(), 4u);
  const Record& split = layout.record(SPLIT_FILE);
  size_t splitFrame = layout.frameOf(split.start);
  EXPECT_EQ(splitFrame, 0u);
  EXPECT_EQ(layout.frameOf(split.end - 1), 1u);
  // data/bs's first write unit, which ends at a multiple of the window's size
  // in the stream or at the file's end, runs past its frame.
  uint64_t contentStart = split.start + entryRecordHeaderLength(sizeof SPLIT_FILE - 1, 0);
  uint64_t unitEnd = (contentStart / UNPACK_UNIT_SIZE + 1) * UNPACK_UNIT_SIZE;
  EXPECT_LT(layout.frames[1].start, std::min(unitEnd, split.end));
  EXPECT_GE(layout.frameOf(layout.record(nameFor(layout, Role::Late)).start), 3u);
}

std::string messageFor(const FailureRow& row, const std::string& target, const Layout& layout) {
  std::string path = target + "/" + nameFor(layout, row.outcome.role);
  int errorNumber = 0;
  for (int candidate = 1; candidate < 200; ++candidate) {
    const char* name = strerrorname_np(candidate);
    if (name != nullptr && strcmp(name, row.outcome.error) == 0) errorNumber = candidate;
  }
  switch (row.outcome.expect) {
    case Expect::CannotWrite:
      return cannotWriteMessage(path, errorNumber);
    case Expect::UnpackFailed:
      return std::string("Error, couldn't unpack file to target path.: ") + strerror(errorNumber) +
             "\n";
    case Expect::Decode:
      break;
  }
  return DECODE_MESSAGE;
}

std::string ruleSetting(const Rule& rule, const Layout& layout) {
  return std::string(rule.call) + ":/" + nameFor(layout, rule.role) + ":" + rule.error;
}

ProcessResult runWithFaults(const std::string& launcher, const FailureRow& row,
                            const Layout& layout, bool parallel) {
  std::map<std::string, std::string> faults = {{"FAULT_PATH_1", ruleSetting(row.first, layout)},
                                               {"FAULT_VERBOSE", "1"}};
  if (row.second.call != nullptr) faults["FAULT_PATH_2"] = ruleSetting(row.second, layout);
  // The sequential run never reaches the later rule: nothing to wait for.
  if (parallel && row.waits != 0) faults["FAULT_PATH_WAIT"] = std::to_string(row.waits);
  ProcessOptions options{.argv = {launcher}, .timeout = std::chrono::seconds(90)};
  options.setEnvironment = faultEnvironment(faults, launcher);
  options.setEnvironment["ZOLVAR_THREADS"] = parallel ? "4" : "1";
  options.setEnvironment.insert(THREAD_REPORT.begin(), THREAD_REPORT.end());
  return runProcess(options);
}

// Standard error without the shim's own lines.
std::string launcherErrors(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 12, "fault_shim: ") != 0) kept += err.substr(at, end - at);
    at = end;
  }
  return kept;
}

class ParallelFailureTest : public ::testing::TestWithParam<FailureRow> {};

TEST_P(ParallelFailureTest, ReportsTheFirstFailureInTheStreamAsTheSequentialReader) {
  if (usableProcessorCount() < 2) {
    GTEST_SKIP() << "one usable CPU: the launcher starts no worker threads";
  }
  const FailureRow& row = GetParam();
  ScratchDir scratch;
  std::string app = scratch / "app";
  writeTree(app);
  std::string blobPath = scratch / "blob";
  ProcessResult packed = runTool({"pack", app, "--program", "prog", "-o", blobPath, "--blob-only",
                                  "--level", "1", "--frame-size", std::to_string(FRAME_SIZE)});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  std::string blob = readFile(blobPath);
  Layout layout = layoutOf(blob);
  expectRowsFit(layout);
  if (HasFatalFailure()) return;
  if (row.damaged.damage != Damage::None) {
    damageFrame(blob, layout.frames[damagedFrameOf(layout, row.damaged.frame)], row.damaged.damage);
  }
  std::string target = scratch / "target";
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(blob, launcher, target, glibcTarget()));

  ProcessResult sequential = runWithFaults(launcher, row, layout, false);
  ProcessResult parallel = runWithFaults(launcher, row, layout, true);
  EXPECT_EQ(takeThreadReport(sequential).unpack, 0) << sequential.describe();
  EXPECT_GE(takeThreadReport(parallel).unpack, 2) << parallel.describe();
  for (const ProcessResult* run : {&sequential, &parallel}) {
    const char* which = run == &sequential ? "sequential: " : "parallel: ";
    EXPECT_TRUE(run->exitedWith(2)) << which << run->describe();
    // The decode message goes to standard output, the others to standard
    // error.
    std::string message = messageFor(row, target, layout);
    bool decode = row.outcome.expect == Expect::Decode;
    EXPECT_EQ(run->out, decode ? message : "") << which << run->describe();
    EXPECT_EQ(launcherErrors(run->err), decode ? "" : message) << which << run->describe();
  }
  // The held call went on only once the other thread was done.
  if (row.waits != 0) {
    EXPECT_NE(parallel.err.find("fault_shim: rule " + std::to_string(row.waits) + " waited\n"),
              std::string::npos)
        << parallel.describe();
  }
  EXPECT_EQ(listDirectory(scratch.path()),
            (std::vector<std::string>{"app", "blob", "launcher", "launcher.blob"}));
}

INSTANTIATE_TEST_SUITE_P(Failures, ParallelFailureTest, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolvar::test

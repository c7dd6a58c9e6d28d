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

#include "format/payload_format.h"
#include "tests/extraction_support.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

constexpr uint32_t ZSTD_BLOCK_SIZE_MAX_FOR_TEST = 128 << 10;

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
      // Not "f" + string: GCC 12 at -O3 sees an overlapping copy there (-Wrestrict).
      directory += directory.empty() ? "d" : "/d";
      directory += std::to_string(i);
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

// ZOLVAR_THREADS=1 unpacks on the launcher's one thread; any other value
// on workers, when there are processors for two.
void expectWorkersAsAsked(const ThreadReport& report, const std::string& threads) {
  if (threads == "1") {
    EXPECT_EQ(report.unpack, 0);
    EXPECT_EQ(report.removal, 0);
  } else if (usableProcessorCount() >= 2) {
    EXPECT_GE(report.unpack, 2) << "with ZOLVAR_THREADS=" << threads;
    EXPECT_GE(report.removal, 2) << "with ZOLVAR_THREADS=" << threads;
  }
}

TreeSnapshot unpackedWith(const std::string& launcher, const std::string& copy, const char* threads,
                          mode_t mask) {
  std::map<std::string, std::string> environment = THREAD_REPORT;
  environment["ZOLVAR_THREADS"] = threads;
  ProcessResult result = runCopyOut(launcher, copy, mask, environment);
  EXPECT_TRUE(result.exitedWith(0)) << threads << " threads: " << result.describe();
  expectWorkersAsAsked(takeThreadReport(result), threads);
  EXPECT_EQ(result.err, "");
  return snapshotTree(copy);
}

void expectSameTreeEitherWay(const std::string& launcher, const std::string& scratch, mode_t mask) {
  TreeSnapshot sequential = unpackedWith(launcher, scratch + "/one", "1", mask);
  ASSERT_GT(sequential.size(), 2u);
  for (const char* threads : {"2", "8", "", "many"}) {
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

// The program swaps parts of its tree for links to a directory outside it
// that holds files of the same names. The removal after the run, on the
// workers' threads or on one, deletes the links and never what they name.
struct OutsideLinkCase {
  const char* name;
  const char* swap;  // shell commands; $here is the tree, $out the outside
};

const OutsideLinkCase OUTSIDE_LINK_CASES[] = {
    {"DirectoryBecomesALink", "mv \"$here/d\" \"$here/moved\" && ln -s \"$out\" \"$here/d\""},
    {"FilesBecomeLinks",
     "for f in \"$here\"/d/f*; do rm \"$f\"; ln -s \"$out/${f##*/}\" \"$f\"; done"},
};

class OutsideLinkTest : public ::testing::TestWithParam<OutsideLinkCase> {};

TEST_P(OutsideLinkTest, RemovalDeletesNothingOutsideTheTree) {
  ScratchDir scratch;
  const int files = 24;
  std::string outside = scratch / "outside";
  for (int i = 0; i < files; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    writeFile(scratch / ("app/d/" + name), patternedBytes(20000, i), 0644);
    writeFile(outside + "/" + name, "keep " + name, 0644);
  }
  writeFile(scratch / "app/run",
            std::string("#!/bin/sh\nhere=$(dirname \"$0\")\nout=\"$1\"\n") + GetParam().swap + "\n",
            0755);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(
      packLauncher(scratch / "app", "run", launcher,
                   {"--spec", scratch / "target", "--level", "1", "--frame-size", "65536"}));
  for (const char* threads : {"1", "4"}) {
    std::map<std::string, std::string> environment = THREAD_REPORT;
    environment["ZOLVAR_THREADS"] = threads;
    ProcessResult result = runProcess({.argv = {launcher, outside}, .setEnvironment = environment});
    EXPECT_TRUE(result.exitedWith(0)) << threads << " threads: " << result.describe();
    expectWorkersAsAsked(takeThreadReport(result), threads);
    EXPECT_FALSE(pathExists(scratch / "target")) << threads << " threads";
    for (int i = 0; i < files; ++i) {
      const std::string name = std::string("f").append(std::to_string(i));
      EXPECT_EQ(readFile(outside + "/" + name), "keep " + name) << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, OutsideLinkTest, ::testing::ValuesIn(OUTSIDE_LINK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

uint64_t load64(const std::string& bytes, size_t at) {
  return loadLittleEndian64(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

void store64(std::string& bytes, size_t at, uint64_t value) {
  storeLittleEndian64(reinterpret_cast<unsigned char*>(bytes.data() + at), value);
}

// The first 40-byte frame record of the blob's index, found as a launcher
// finds it.
size_t frameRecordsOf(const std::string& blob) {
  size_t indexEnd = blob.size() - 8;
  uint32_t indexLength = static_cast<uint32_t>(load64(blob, indexEnd - 8));
  return indexEnd - indexLength + 8 + 24;
}

// Where the parts of an indexed blob lie.
struct BlobLayout {
  size_t frameRecords;
  size_t manifestEntry;  // the manifest's entry of "data/f3"
};

BlobLayout layoutOf(const std::string& blob) {
  BlobLayout layout{};
  layout.frameRecords = frameRecordsOf(blob);
  size_t at = 3 + 8 + 12;
  for (;;) {
    size_t nameLength = static_cast<unsigned char>(blob[at]) |
                        static_cast<size_t>(static_cast<unsigned char>(blob[at + 1])) << 8;
    if (blob.substr(at + 2, nameLength) == "data/f3") break;
    at += 2 + nameLength + 1 + 8;
  }
  layout.manifestEntry = at;
  return layout;
}

struct Lie {
  const char* name;
  void (*change)(std::string& blob, const BlobLayout& layout);
};

size_t frameField(const BlobLayout& layout, int frame, int field) {
  return layout.frameRecords + 40 * frame + field;
}

const Lie LIES[] = {
    {"FrameOffset",
     [](std::string& b, const BlobLayout& l) {
       store64(b, frameField(l, 1, 0), load64(b, frameField(l, 1, 0)) + 1);
     }},
    {"DecodedSizesShifted",
     [](std::string& b, const BlobLayout& l) {
       store64(b, frameField(l, 1, 16), load64(b, frameField(l, 1, 16)) + 1);
       store64(b, frameField(l, 2, 16), load64(b, frameField(l, 2, 16)) - 1);
     }},
    {"RecordState",
     [](std::string& b, const BlobLayout& l) {
       store64(b, frameField(l, 2, 32), load64(b, frameField(l, 2, 32)) + 1);
     }},
    {"ManifestNameOtherThanTheStream",
     [](std::string& b, const BlobLayout& l) { b[l.manifestEntry + 2 + 6] = 'x'; }},
    {"ManifestSize",
     [](std::string& b, const BlobLayout& l) {
       size_t size = l.manifestEntry + 2 + 7 + 1;
       store64(b, size, load64(b, size) + 1);
     }},
    {"DamagedFrame",
     [](std::string& b, const BlobLayout& l) {
       size_t third = load64(b, frameField(l, 2, 0)) + load64(b, frameField(l, 2, 8)) / 2;
       b[third] = static_cast<char>(b[third] ^ 0x55);
     }},
};

class LyingIndexTest : public ::testing::TestWithParam<Lie> {};

// An index or manifest that lies ends the run with the decode message and
// status 2 before the program runs; nothing is left outside the target, and
// the target itself is removed.
TEST_P(LyingIndexTest, EndsTheRunAsCorruptData) {
  // The sequential path reads no index: only worker threads meet the lie.
  if (usableProcessorCount() < 2) GTEST_SKIP() << "one usable CPU: no worker threads";
  ScratchDir scratch;
  std::string app = scratch / "app";
  writeFile(app + "/prog", COPY_OUT_PROGRAM, 0755);
  for (int i = 0; i < 6; ++i) {
    writeFile(app + "/data/f" + std::to_string(i), patternedBytes(10000, i));
  }
  std::string blobPath = scratch / "blob";
  ProcessResult packed = runTool({"pack", app, "--program", "prog", "-o", blobPath, "--blob-only",
                                  "--level", "1", "--frame-size", "4096"});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  // Stored, the manifest's entries can be changed in place.
  std::string blob = withStoredManifest(readFile(blobPath));
  GetParam().change(blob, layoutOf(blob));
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(blob, launcher, scratch / "target"));

  ProcessResult result = runCopyOut(launcher, scratch / "copy", 022, {{"ZOLVAR_THREADS", "4"}});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.out, DECODE_MESSAGE);
  EXPECT_EQ(listDirectory(scratch.path()),
            (std::vector<std::string>{"app", "blob", "launcher", "launcher.blob"}));
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingIndexTest, ::testing::ValuesIn(LIES),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames of stored blocks larger than a worker's read buffer, which it reads
// from the launcher's file straight into its ring: between compressed
// content, in a file that spans frames, and up to the payload's end.
void writeStoredBlockTree(const std::string& app) {
  writeFile(app + "/prog", COPY_OUT_PROGRAM, 0755);
  writeFile(app + "/r/a", patternedBytes(700000, 1));
  std::string text;
  while (text.size() < 400000)
    text += "a line of text that compresses well " + std::to_string(text.size()) + "\n";
  writeFile(app + "/t/b", text);
  writeFile(app + "/r/c", patternedBytes(2500000, 2));
  writeFile(app + "/r/d", patternedBytes(1000, 3));
  writeFile(app + "/r/e", patternedBytes(900000, 4));
}

std::string packStoredBlockBlob(const ScratchDir& scratch) {
  std::string app = scratch / "app";
  writeStoredBlockTree(app);
  std::string blob = scratch / "blob";
  ProcessResult packed = runTool({"pack", app, "--program", "prog", "-o", blob, "--blob-only",
                                  "--level", "1", "--frame-size", "1000000"});
  EXPECT_TRUE(packed.exitedWith(0)) << packed.describe();
  return readFile(blob);
}

TEST(ParallelUnpack, StoredBlocksUnpackTheSameEitherWay) {
  ScratchDir scratch;
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(packStoredBlockBlob(scratch), launcher, scratch / "target"));
  std::string copies = scratch / "copies";
  makeDirectory(copies);
  expectSameTreeEitherWay(launcher, copies, 022);
}

// A frame's blocks: where each header lies, its type and its size.
struct BlockHeader {
  size_t at;
  int type;
  size_t size;
};

std::vector<BlockHeader> blocksOfFrame(const std::string& blob, size_t frame) {
  auto byte = [&blob](size_t at) { return static_cast<unsigned char>(blob[at]); };
  unsigned descriptor = byte(frame + 4);
  static const size_t DICTIONARY_ID[] = {0, 1, 2, 4};
  static const size_t CONTENT_SIZE[] = {0, 2, 4, 8};
  bool singleSegment = (descriptor & 0x20) != 0;
  size_t at = frame + 5 + (singleSegment ? 0 : 1) + DICTIONARY_ID[descriptor & 3] +
              (descriptor >> 6 == 0 && singleSegment ? 1 : CONTENT_SIZE[descriptor >> 6]);
  std::vector<BlockHeader> blocks;
  for (bool last = false; !last;) {
    uint32_t header = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
    last = (header & 1) != 0;
    int type = static_cast<int>(header >> 1 & 3);
    blocks.push_back({at, type, header >> 3});
    at += 3 + (type == 1 ? 1 : header >> 3);
  }
  return blocks;
}

struct StoredBlockDamage {
  const char* name;
  // Changes the frame of stored blocks whose blocks are given.
  void (*change)(std::string& blob, const std::vector<BlockHeader>& blocks);
};

const StoredBlockDamage STORED_BLOCK_DAMAGES[] = {
    // The checksum after the frame's last block no longer matches.
    {"ByteOfABlockPastTheReadBuffer",
     [](std::string& b, const std::vector<BlockHeader>& blocks) {
       size_t at = blocks[3].at + 3 + blocks[3].size / 2;
       b[at] = static_cast<char>(b[at] ^ 0x55);
     }},
    // The last block claims the checksum and more of what follows it.
    {"LastBlockLongerThanItsFrame",
     [](std::string& b, const std::vector<BlockHeader>& blocks) {
       const BlockHeader& last = blocks.back();
       uint32_t header = static_cast<uint32_t>(ZSTD_BLOCK_SIZE_MAX_FOR_TEST << 3 | 1);
       for (int i = 0; i < 3; ++i) b[last.at + i] = static_cast<char>(header >> (8 * i));
     }},
};

class StoredBlockDamageTest : public ::testing::TestWithParam<StoredBlockDamage> {};

// Damage in a frame of stored blocks ends the run with the decode message
// and status 2, on the workers as on the sequential reader.
TEST_P(StoredBlockDamageTest, EndsTheRunAsCorruptData) {
  ScratchDir scratch;
  std::string blob = packStoredBlockBlob(scratch);
  size_t records = frameRecordsOf(blob);
  uint32_t frames = static_cast<uint32_t>(load64(blob, records - 16));
  std::vector<BlockHeader> blocks;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    size_t start = load64(blob, records + 40 * frame);
    std::vector<BlockHeader> found = blocksOfFrame(blob, start);
    if (found.size() > 4 && found.back().type == 0 && found[3].type == 0 &&
        found.back().size < ZSTD_BLOCK_SIZE_MAX_FOR_TEST - 64) {
      blocks = found;
      break;
    }
  }
  ASSERT_FALSE(blocks.empty()) << "no frame of stored blocks ends in a short one";
  GetParam().change(blob, blocks);
  std::string launcher = scratch / "launcher";
  ASSERT_TRUE(linkLauncher(blob, launcher, scratch / "target"));
  for (const char* threads : {"1", "4"}) {
    ProcessResult result =
        runCopyOut(launcher, scratch / "copy", 022, {{"ZOLVAR_THREADS", threads}});
    EXPECT_TRUE(result.exitedWith(2)) << threads << " threads: " << result.describe();
    EXPECT_EQ(result.out, DECODE_MESSAGE) << threads << " threads";
    EXPECT_EQ(listDirectory(scratch.path()),
              (std::vector<std::string>{"app", "blob", "launcher", "launcher.blob"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, StoredBlockDamageTest, ::testing::ValuesIn(STORED_BLOCK_DAMAGES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolvar::test

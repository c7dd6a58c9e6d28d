/*
 * Tests planning and blob writing on real trees built in scratch directories. The first group
 * compares a plan's names, kinds and errors with expected lists. The second packs trees, reads the
 * blob back through its manifest and index, and compares the decoded stream with records built by
 * helpers. Two tests of default settings work on plain numbers without any files. The last tests
 * pack equal content under differing conditions and compare whole files, because a cached launcher
 * takes its key from the blob's digest.
 */
#include "tool/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <string>
#include <vector>

#include "format/code_filter.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/pack_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tool/code_ranges.h"
#include "tool/entry_metadata_writer.h"
#include "tool/payload_writer.h"
#include "tool/sha256.h"
#include "tool/tool_error.h"

namespace zolvar::test {
namespace {

// Keeps the plan's order and any repeated name, so one comparison covers the order, missing
// entries and extra ones.
std::vector<std::string> namesOf(const PackPlan& plan) {
  std::vector<std::string> names;
  for (const PackEntry& entry : plan.entries) names.push_back(entry.name);
  return names;
}

// Turns the outcome into text, so that an unexpected success shows up as "no error" in a failed
// comparison. Only ToolError is caught; another exception reaches the test framework and fails the
// test.
std::string errorOf(const std::string& dir, const std::string& program) {
  try {
    planPack(dir, program);
  } catch (const ToolError& error) {
    return error.what();
  }
  return "no error";
}

// The program leads although its directory sorts last: "bin/run" is first while its neighbour
// "bin/tool" ends the list. After it come the six top-level names, then the parents "B", "a",
// "a-b", "a/b" and "bin" in that order.
TEST(PackOrder, ProgramFirstThenByParentDirectoryThenNameInByteOrder) {
  ScratchDir tree;
  writeFile(tree / "bin/run", "#!/bin/sh\n", 0755);
  // Byte order puts upper case and '_' before lower case, and "a-b" before
  // "a/b" ('-' sorts before '/'); a locale-aware sort would not.
  for (const char* name : {"b.txt", "alpha", "_x", "Zeta", "a/x", "a-b/y", "a/b/z", "B/q",
                           "bin/tool", "a/b/Z", "a/ab"}) {
    writeFile(tree / name, name);
  }
  // This link names a directory of the tree. It must appear as one entry, without the files of "a"
  // being listed a second time below "lib".
  makeLink(tree / "lib", "a");
  makeLink(tree / "abs", "/nowhere/at/all");
  makeDirectory(tree / "empty");
  // Only "deeper" is empty, since "none" contains it, so one path is expected from this chain.
  makeDirectory(tree / "a/b/none/deeper");

  PackPlan plan = planPack(tree.path(), "bin/run");
  std::vector<std::string> expected = {"bin/run", "Zeta",  "_x",    "abs",     "alpha",
                                       "b.txt",   "lib",   "B/q",   "a/ab",    "a/x",
                                       "a-b/y",   "a/b/Z", "a/b/z", "bin/tool"};
  EXPECT_EQ(namesOf(plan), expected);
  // Unlike entry names, these paths start with the tree's own path.
  EXPECT_EQ(plan.emptyDirectories,
            (std::vector<std::string>{tree / "a/b/none/deeper", tree / "empty"}));
}

// The names "a.py", "a.py.orig" and "a.cpython-311.pyc" share the stem "a", so they stand together
// ahead of "a_x.py". Within one stem the source directory's files come first and the compiled
// module follows. If "__pycache__" were sorted as a directory of its own, its modules would form a
// block after "pkg/b.py", away from their sources.
TEST(PackOrder, CompiledModulesGoBesideTheirSourcesAndNamesBesideTheirStem) {
  ScratchDir tree;
  writeFile(tree / "run", "#!/bin/sh\n", 0755);
  for (const char* name : {"pkg/b.py", "pkg/a.py", "pkg/__init__.py", "pkg/a_x.py",
                           "pkg/__pycache__/a.cpython-311.pyc", "pkg/__pycache__/b.cpython-311.pyc",
                           "pkg/__pycache__/__init__.cpython-311.pyc", "pkg/sub/c.py",
                           "pkg/a.py.orig", "__pycache__/top.pyc", "top.py"}) {
    writeFile(tree / name, name);
  }

  PackPlan plan = planPack(tree.path(), "run");
  std::vector<std::string> expected = {"run",
                                       "top.py",
                                       "__pycache__/top.pyc",
                                       "pkg/__init__.py",
                                       "pkg/__pycache__/__init__.cpython-311.pyc",
                                       "pkg/a.py",
                                       "pkg/a.py.orig",
                                       "pkg/__pycache__/a.cpython-311.pyc",
                                       "pkg/a_x.py",
                                       "pkg/b.py",
                                       "pkg/__pycache__/b.cpython-311.pyc",
                                       "pkg/sub/c.py"};
  EXPECT_EQ(namesOf(plan), expected);
}

// Covers what the plan records beside the name: the owner's execute bit, whether the entry is a
// link, and the link's text.
TEST(PackOrder, KindsFlagsAndLinkTargetsComeFromLstat) {
  ScratchDir tree;
  writeFile(tree / "run", "x", 0700);
  writeFile(tree / "plain", "p", 0644);
  writeFile(tree / "groupexec", "g", 0654);  // only the owner's bit counts
  writeFile(tree / "ownerexec", "o", 0744);
  writeFile(tree / "real/inside", "i");
  makeLink(tree / "dirlink", "real");
  // The target does not exist and is written with "./" and a double slash. It has to come back
  // byte for byte, which shows that the walk neither resolves nor tidies it.
  makeLink(tree / "dangling", "../../outside/./x//y");

  PackPlan plan = planPack(tree.path(), "run");
  // Asserted rather than expected, because the indexes used below depend on this number and order
  // of entries.
  ASSERT_EQ(namesOf(plan), (std::vector<std::string>{"run", "dangling", "dirlink", "groupexec",
                                                     "ownerexec", "plain", "real/inside"}));
  const std::vector<PackEntry>& entries = plan.entries;
  EXPECT_TRUE(entries[0].executable);
  EXPECT_TRUE(entries[1].isLink);
  EXPECT_EQ(entries[1].linkTarget, "../../outside/./x//y");
  EXPECT_TRUE(entries[2].isLink);
  EXPECT_EQ(entries[2].linkTarget, "real");
  EXPECT_FALSE(entries[3].executable);
  EXPECT_TRUE(entries[4].executable);
  EXPECT_FALSE(entries[5].executable);
  EXPECT_FALSE(entries[6].isLink);
}

// The directory is passed with a trailing slash and the program in four spellings, with "./",
// doubled slashes and a trailing slash. Each must match the walked name "bin/run", which then
// moves ahead of "a"; sorting alone would put it after.
TEST(PackProgram, ProgramPathIsNormalizedToTheStoredName) {
  ScratchDir tree;
  writeFile(tree / "bin/run", "x", 0755);
  writeFile(tree / "a", "a");
  for (const char* program : {"bin/run", "./bin//run", "bin/./run/", ".//bin/run"}) {
    PackPlan plan = planPack(tree.path() + "/", program);
    EXPECT_EQ(namesOf(plan), (std::vector<std::string>{"bin/run", "a"})) << program;
  }
}

// The system could open "linked/run" by following the link, but the walk does not follow it, so no
// entry of that name would exist to start. The error has to name this reason.
TEST(PackProgram, ProgramBelowADirectoryLinkIsRejected) {
  ScratchDir tree;
  writeFile(tree / "real/run", "x", 0755);
  makeLink(tree / "linked", "real");
  EXPECT_NE(errorOf(tree.path(), "linked/run").find("below a symbolic link"), std::string::npos);
}

TEST(PackLimits, NamesAndLinkTargetsUpTo1023BytesAreStoredAndLongerOnesRejected) {
  // 4 directory levels of 250 bytes, then a leaf making the name 1023 bytes.
  std::string directories;
  for (int level = 0; level < 4; ++level) directories += std::string(250, 'd' + level) + "/";
  // Each level takes 251 bytes with its slash, 1004 for the four, which leaves 19 for the leaf.
  // Splitting the name this way keeps every component below the 255 bytes that common file systems
  // allow.
  std::string longest = directories + std::string(ENTRY_STRING_MAX - directories.size(), 'f');
  ASSERT_EQ(longest.size(), ENTRY_STRING_MAX);
  {
    ScratchDir tree;
    writeFile(tree / "run", "x", 0755);
    writeFile(tree / longest, "content");
    makeLink(tree / "link", std::string(ENTRY_STRING_MAX, 't'));
    PackPlan plan = planPack(tree.path(), "run");
    EXPECT_EQ(namesOf(plan), (std::vector<std::string>{"run", "link", longest}));
  }
  {
    // Each refused case has a tree of its own, since planPack throws at a single error and another
    // one in the same tree could hide it.
    ScratchDir tree;
    writeFile(tree / "run", "x", 0755);
    // One byte more makes the name 1024 bytes long, the first length that is refused.
    writeFile(tree / longest + "g", "content");
    std::string error = errorOf(tree.path(), "run");
    EXPECT_EQ(error, tree.path() + "/" + longest + "g: name longer than 1023 bytes");
  }
  {
    ScratchDir tree;
    writeFile(tree / "run", "x", 0755);
    // The name "link" is short here, so only the limit on the target can cause the error.
    makeLink(tree / "link", std::string(ENTRY_STRING_MAX + 1, 't'));
    EXPECT_EQ(errorOf(tree.path(), "run"),
              tree.path() + "/link: link target longer than 1023 bytes");
  }
}

// Every frame the index lists, checked as the launcher relies on it.
void expectIndexedFrames(const std::string& blob, uint64_t windowMax) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  PayloadIndex index;
  BlobManifest manifest(blob);
  // Asserted, since the frame count and offsets read below mean nothing if the index is not valid.
  ASSERT_EQ(manifest.readIndex(bytes, blob.size(), &index), IndexStatus::Valid);
  EXPECT_EQ(index.flags, PAYLOAD_INDEX_ORDER_FREE);
  for (uint32_t i = 0; i < index.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(index, i);
    const unsigned char* start = bytes + frame.compressedOffset;
    // zstd finds the end of the frame from its own blocks. Agreement with the index shows that a
    // frame starts exactly at the listed offset and fills exactly the listed size, so it can be
    // decoded without its neighbours.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(start, frame.compressedSize), frame.compressedSize);
    ZSTD_frameHeader header;
    // Zero means that the header was read completely; a positive result would ask for more bytes
    // or be an error code.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, start, frame.compressedSize), 0u);
    EXPECT_EQ(header.checksumFlag, 1u);
    // No dictionary may be needed, since the blob's frames have to be decodable on their own.
    EXPECT_EQ(header.dictID, 0u);
    EXPECT_EQ(header.frameContentSize, frame.decodedSize);
    // The window decides how much memory a streaming decoder needs, so a larger one than the
    // caller allows is a failure.
    EXPECT_LE(header.windowSize, windowMax);
  }
}

// The small tree covers a plain file, an executable, a link, an empty file and one of 10000 bytes.
// With frames of 4096 bytes the stream needs more than one, and the decoded result must be the
// same for both frame sizes.
TEST(PayloadBlob, HoldsMagicManifestIndexedChecksummedFramesAndTheTrailer) {
  ScratchDir tree;
  writeFile(tree / "app/run", "#!x", 0755);
  writeFile(tree / "app/a.txt", "A");
  makeLink(tree / "app/link", "a.txt");
  writeFile(tree / "app/sub/b", "", 0700);
  writeFile(tree / "app/sub/c", std::string(10000, 'c'));
  // Built record by record in plan order, with the single zero byte of the end marker last, so the
  // test does not take the writer's own word for the stream.
  std::string expected = fileRecord("run", "#!x", ENTRY_FLAG_EXECUTABLE) +
                         fileRecord("a.txt", "A") + linkRecord("link", "a.txt") +
                         fileRecord("sub/b", "", ENTRY_FLAG_EXECUTABLE) +
                         fileRecord("sub/c", std::string(10000, 'c')) + std::string(1, '\0');
  for (uint64_t frameSize : {uint64_t{4096}, DEFAULT_FRAME_SIZE}) {
    std::string blobPath = tree / "blob";
    packBlob(tree / "app", "run", blobPath, CompressionSettings{19, 23, frameSize});
    std::string blob = readFile(blobPath);
    EXPECT_EQ(blob.substr(0, 3), "QOV");
    BlobManifest manifest(blob);
    ASSERT_TRUE(manifest.present());
    EXPECT_EQ(manifest.version(), MANIFEST_VERSION);
    // Five files and links; the end marker is not counted as an entry.
    EXPECT_EQ(manifest.cursor().entriesLeft, 5u);
    // The last 8 bytes hold, in little-endian order, the number of bytes before them: a blob of
    // 1000 bytes ends with the value 992.
    EXPECT_EQ(
        loadLittleEndian64(reinterpret_cast<const unsigned char*>(blob.data()) + blob.size() - 8),
        blob.size() - 8);
    expectIndexedFrames(blob, 1ull << FRAME_WINDOW_LOG);
    EXPECT_EQ(streamOfBlob(blob), expected) << frameSize;
  }
}

TEST(PayloadBlob, FrameWindowFollowsTheWindowLogUpToTheFrameLimit) {
  ScratchDir tree;
  std::string content;
  // The largest product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int. The
  // 200000 bytes are more than the 131072 of window log 17, so that setting really limits the
  // frame's window.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 7919) % 251);
  writeFile(tree / "app/run", content, 0755);
  for (int windowLog : {10, 17, 27}) {
    std::string blobPath = tree / "blob";
    packBlob(tree / "app", "run", blobPath, CompressionSettings{3, windowLog});
    // The smaller of the requested window log and the frame limit is what a frame may use.
    int expected = windowLog < FRAME_WINDOW_LOG ? windowLog : FRAME_WINDOW_LOG;
    expectIndexedFrames(readFile(blobPath), 1ull << expected);
    EXPECT_EQ(streamOfBlob(readFile(blobPath)),
              fileRecord("run", content, ENTRY_FLAG_EXECUTABLE) + '\0');
  }
}

// Each refused setting lies one step outside a bound: window logs 28 and 9 around the range 10 to
// 27, and levels just past zstd's own. The level bounds are asked from the library, so the test
// follows the zstd it is built with.
TEST(PayloadBlob, SettingsOutsideTheLauncherOrZstdRangeAreRejected) {
  for (CompressionSettings settings : {CompressionSettings{19, 28}, CompressionSettings{19, 9},
                                       CompressionSettings{ZSTD_maxCLevel() + 1, 23},
                                       CompressionSettings{ZSTD_minCLevel() - 1, 23}}) {
    EXPECT_THROW(checkCompressionSettings(settings), ToolError)
        << settings.level << " " << settings.windowLog;
  }
  // The bounds themselves must be accepted, as must level 0, which zstd takes as its default
  // level.
  for (CompressionSettings settings :
       {CompressionSettings{ZSTD_maxCLevel(), 27}, CompressionSettings{ZSTD_minCLevel(), 10},
        CompressionSettings{0, 23}}) {
    EXPECT_NO_THROW(checkCompressionSettings(settings));
  }
}

// Two frames for each of 8 workers once the stream is long enough, within
// the bounds where starting frames afresh costs little, and the stream cut
// into frames of one length.
TEST(PayloadBlob, DefaultFrameSizeIsASixteenthOfTheStreamWithinItsBounds) {
  constexpr uint64_t MIB = 1 << 20;
  struct Case {
    uint64_t streamBytes;
    uint64_t frameSize;
  };
  // 200 MiB gives a plain sixteenth, 12.5 MiB. 12 MiB makes two frames of 6 MiB, and 57 MiB makes
  // seven, 59768832 / 7 rounded up to 8538405. At 1024 MiB a sixteenth would be 64 MiB, but the
  // size stays at 16 MiB; 1030 MiB is shared among 64 frames, each 98304 bytes longer than that.
  for (Case c :
       {Case{0, 8 * MIB}, Case{11 * MIB, 8 * MIB}, Case{12 * MIB, 6 * MIB}, Case{57 * MIB, 8538405},
        Case{128 * MIB, 8 * MIB}, Case{200 * MIB, 12800 * 1024}, Case{256 * MIB, 16 * MIB},
        Case{1024 * MIB, 16 * MIB}, Case{1030 * MIB, 16 * MIB + 98304}}) {
    EXPECT_EQ(defaultFrameSize(c.streamBytes), c.frameSize) << c.streamBytes;
  }
}

// Jobs of one window where the stream has no more frames than a launcher
// has workers, by its planned cuts or by its length; of 4 windows else.
TEST(PayloadBlob, FewFramesAreCompressedInJobsOfOneWindow) {
  constexpr uint64_t MIB = 1 << 20;
  struct Case {
    uint64_t streamBytes;
    uint64_t frameSize;
    size_t cuts;
    int jobWindowsLog;
  };
  // The limit is 8 frames. Seven cuts make 8 frames and eight cuts make 9, so the first two cases
  // fall on either side of it. Without cuts the length decides: 64 MiB is exactly 8 frames of 8
  // MiB, while 65 MiB needs a ninth.
  for (Case c : {Case{59 * MIB, 8 * MIB, 7, SMALL_JOB_WINDOWS_LOG},
                 Case{116 * MIB, 8 * MIB, 8, LARGE_JOB_WINDOWS_LOG},
                 Case{64 * MIB, 8 * MIB, 0, SMALL_JOB_WINDOWS_LOG},
                 Case{65 * MIB, 8 * MIB, 0, LARGE_JOB_WINDOWS_LOG},
                 Case{1024 * MIB, 16 * MIB, 0, LARGE_JOB_WINDOWS_LOG}}) {
    CompressionSettings settings;
    settings.frameSize = c.frameSize;
    // The cuts are stream offsets at multiples of the frame size, and they stay inside the stream:
    // the last is at 56 MiB of 59, or at 64 MiB of 116.
    for (size_t i = 1; i <= c.cuts; ++i) settings.frameCuts.push_back(i * c.frameSize);
    EXPECT_EQ(defaultJobWindowsLog(settings, c.streamBytes), c.jobWindowsLog)
        << c.streamBytes << " " << c.cuts;
  }
}

void setTimes(const std::string& path, long seconds) {
  // lutimes changes a link itself and not the file it points to, which matters for "x/l" below.
  // The pair is the access time and the modification time, in that order.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// Large enough to span several compression jobs at window log 10 in one
// frame, so that threads really split the frame's work.
std::string jobSpanningContent() {
  std::string content;
  unsigned state = 12345;
  while (content.size() < (5u << 20)) {
    // Unsigned arithmetic wraps around in a defined way, and the seed is fixed, so every call
    // returns the same text. That lets separately built trees hold equal content.
    state = state * 1103515245 + 12345;
    content += "line " + std::to_string(state % 1000) + "\n";
  }
  return content;
}

// Two trees with equal content are made in opposite orders, so that the file system may list them
// differently. One of them is also packed twice with times changed in between. All three blobs
// must be identical for both window logs.
TEST(PayloadBlob, SameTreeGivesTheSameBytesWhateverTheCreationOrderAndTimes) {
  struct File {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const std::vector<File> files = {
      {"run", "#!/bin/sh\n", 0755},
      {"big/data", jobSpanningContent(), 0644},
      {"x/y/z", "z", 0600},
      {"x/a", "a", 0755},
      {"m", "m", 0644},
      {"x/y/w", "w", 0644},
  };
  ScratchDir forward;
  for (const File& file : files)
    writeFile(forward / "app/" + std::string(file.name), file.content, file.mode);
  makeLink(forward / "app/x/l", "../m");
  ScratchDir backward;
  makeLink(backward / "app/x/l", "../m");
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    writeFile(backward / "app/" + std::string(it->name), it->content, it->mode);
  }
  setTimes(backward / "app/m", 1000);
  setTimes(backward / "app/x/l", 2000);

  for (CompressionSettings settings : {CompressionSettings{3, 23}, CompressionSettings{3, 10}}) {
    packBlob(forward / "app", "run", forward / "first", settings);
    // Changes a file's time and a directory's time between two packs of the same tree, so a time
    // that slipped into the blob would show as a difference.
    setTimes(forward / "app/run", 3000);
    setTimes(forward / "app/x", 4000);
    packBlob(forward / "app", "run", forward / "second", settings);
    packBlob(backward / "app", "run", backward / "blob", settings);
    std::string first = readFile(forward / "first");
    EXPECT_EQ(first, readFile(forward / "second")) << settings.windowLog;
    EXPECT_EQ(first, readFile(backward / "blob")) << settings.windowLog;
  }
}

// A 2-core and a many-core machine give the same blob, with frames split
// into jobs (window log 10, or jobs of one window) and frames of one piece;
// so does a many-core machine whose memory holds one compressing thread.
TEST(PayloadBlob, SameTreeGivesTheSameBytesWhateverTheThreadCount) {
  ScratchDir tree;
  writeFile(tree / "app/run", "#!/bin/sh\n", 0755);
  writeFile(tree / "app/big/data", jobSpanningContent());
  writeFile(tree / "app/small", std::string(70000, 's'));
  // The last field is the number of threads that packBlob must report for such a machine.
  struct Machine {
    int processors;
    uint64_t availableMemory;
    int threads;
  };
  // With 2^50 bytes of memory the processor count decides, giving 1 and 6 threads. With a single
  // byte available, six processors still come down to one thread.
  const Machine machines[] = {{1, uint64_t{1} << 50, 1}, {6, uint64_t{1} << 50, 6}, {6, 1, 1}};
  CompressionSettings windowJobs{3, 20, 8 << 20};
  windowJobs.jobWindowsLog = SMALL_JOB_WINDOWS_LOG;
  // The 5 MiB file fits into one frame of 8 MiB, which leaves the splitting to the jobs, whereas
  // frames of 1 MiB spread it over several frames.
  for (CompressionSettings settings :
       {CompressionSettings{3, 10, 8 << 20}, CompressionSettings{3, 23, 1 << 20}, windowJobs}) {
    std::string first;
    for (const Machine& machine : machines) {
      settings.threads = machine.processors;
      settings.availableMemory = machine.availableMemory;
      std::string blob = tree / "blob";
      EXPECT_EQ(packBlob(tree / "app", "run", blob, settings), machine.threads);
      // The single-processor blob is kept as the reference for the machines that follow.
      if (first.empty()) first = readFile(blob);
      // Compared inside EXPECT_TRUE so that a failure does not print the contents of both blobs.
      EXPECT_TRUE(readFile(blob) == first)
          << settings.windowLog << " " << machine.processors << " " << machine.availableMemory;
    }
  }
}

// The key of a cached launcher: the digest taken while the frames were
// written is that of the whole file, the manifest's flags that the code
// filter rewrites at the start included.
TEST(PayloadBlob, ItsDigestIsTakenWhileItIsWritten) {
  ScratchDir tree;
  // A real executable gives the code filter machine code to work on; the generated text in "data"
  // alone would not.
  writeFile(tree / "app/run", readFile("/bin/true"), 0755);
  writeFile(tree / "app/data", jobSpanningContent());
  PackPlan plan = planPack(tree / "app", "run");
  std::string blobPath = tree / "blob";
  // The writer is driven directly, in the order manifest, code filter, stream, finish, because its
  // digest is needed afterwards.
  PayloadWriter writer(blobPath, CompressionSettings{3, 20, 1 << 20});
  writer.writeManifest(manifestFrame(plan, MetadataOptions{}));
  writer.writeCodeFilter(planCodeFilter(plan));
  writeEntryStream(plan, writer, true);
  uint64_t length = writer.finish();
  std::string blob = readFile(blobPath);
  ASSERT_EQ(blob.size(), length);
  ASSERT_EQ(blob.compare(0, PAYLOAD_MAGIC_SIZE, "QOV"), 0);
  // Asserted so that the comparison below covers a manifest whose flags were rewritten. Without
  // the flag the digests could agree although that case had not been exercised.
  ASSERT_NE(blob[PAYLOAD_MAGIC_SIZE + MANIFEST_FLAGS_AT] & MANIFEST_FLAG_CODE_FILTERED, 0);
  EXPECT_EQ(writer.sha256Hex(), sha256FileHex(blobPath));
}

}  // namespace
}  // namespace zolvar::test

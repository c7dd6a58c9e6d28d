// The compressed manifest through every reader: the launcher's threaded,
// sequential (kept times) and cached starts, and the tool's verify and
// extract. One that does not decode to what it declares ends each the one
// way, leaving nothing; a stored manifest, as older packers wrote it, still
// reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <map>
#include <string>
#include <vector>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "tests/extraction_support.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// Where the fields of the blob's compressed manifest lie.
constexpr size_t MANIFEST_FRAME = PAYLOAD_MAGIC_SIZE;
constexpr size_t VERSION_AT = MANIFEST_FRAME + SKIPPABLE_HEADER_SIZE + 4;
constexpr size_t ENTRY_COUNT_AT = MANIFEST_FRAME + SKIPPABLE_HEADER_SIZE + 8;
constexpr size_t DECLARED_AT = MANIFEST_FRAME + SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE;
constexpr size_t BODY_AT = DECLARED_AT + MANIFEST_LENGTH_SIZE;

std::string manifestFrameOfBlob(const std::string& blob) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  return blob.substr(MANIFEST_FRAME,
                     SKIPPABLE_HEADER_SIZE + loadLittleEndian32(bytes + MANIFEST_FRAME + 4));
}

int64_t modificationTime(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mtim.tv_sec;
}

uint64_t load64(const std::string& bytes, size_t at) {
  return loadLittleEndian64(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

void store64(std::string& bytes, size_t at, uint64_t value) {
  storeLittleEndian64(reinterpret_cast<unsigned char*>(bytes.data() + at), value);
}

// Offsets in a frame are the blob's less the magic.
size_t inFrame(size_t blobOffset) {
  return blobOffset - MANIFEST_FRAME;
}

struct Damage {
  const char* name;
  // Changes the manifest frame, which is then put back in the blob.
  void (*change)(std::string& frame);
  // So that it can be made in a launcher's file in place.
  bool keepsLength = true;
};

const Damage DAMAGES[] = {
    {"DeclaresMoreThanItDecodes",
     [](std::string& f) { store64(f, inFrame(DECLARED_AT), load64(f, inFrame(DECLARED_AT)) + 1); }},
    {"DeclaresLessThanItDecodes",
     [](std::string& f) { store64(f, inFrame(DECLARED_AT), load64(f, inFrame(DECLARED_AT)) - 1); }},
    {"DeclaresMoreThanItsEntriesCanHold",
     [](std::string& f) {
       uint32_t entries = loadLittleEndian32(reinterpret_cast<const unsigned char*>(f.data()) +
                                             inFrame(ENTRY_COUNT_AT));
       store64(f, inFrame(DECLARED_AT),
               uint64_t{entries} * manifestEntrySize(ENTRY_STRING_MAX, false) + 1);
     }},
    {"Truncated",
     [](std::string& f) {
       f.resize(f.size() - 5);
       finishManifest(reinterpret_cast<unsigned char*>(f.data()), f.size());
     },
     false},
    {"DamagedInside",
     [](std::string& f) {
       size_t middle = inFrame(BODY_AT) + (f.size() - inFrame(BODY_AT)) / 2;
       f[middle] = static_cast<char>(f[middle] ^ 0x20);
     }},
    {"OtherVersion", [](std::string& f) { f[inFrame(VERSION_AT)] = 3; }},
};

struct Start {
  const char* name;
  std::vector<std::string> packOptions;
  const char* threads;
  // Packed straight to a launcher (a cached one cannot be linked from a
  // blob), whose payload is then changed in place.
  bool cached = false;
};

// The threaded start checks the index against the manifest; the sequential
// one takes kept times from it; the cached one names its program by it.
const Start STARTS[] = {
    {"Threaded", {"--frame-size", "4096"}, "4"},
    {"SequentialWithKeptTimes", {"--keep-times"}, "1"},
    {"Cached", {"--frame-size", "4096"}, "4", true},
};

class ManifestReaders : public ScratchDir {
 public:
  // A blob of the app below the scratch directory, packed with `options`
  // (with `cached`, to the launcher instead of a blob).
  std::string packedBlob(const std::vector<std::string>& options, bool cached = false) {
    std::string app = path() + "/app";
    writeFile(app + "/prog", COPY_OUT_PROGRAM, 0755);
    for (int i = 0; i < 6; ++i) {
      writeFile(app + "/data/f" + std::to_string(i), patternedBytes(10000, i));
    }
    std::vector<std::string> arguments = {"pack", app, "--program", "prog", "--level", "3"};
    if (cached) {
      arguments.insert(arguments.end(),
                       {"-o", launcher(), "--cache", "--spec", path() + "/target"});
    } else {
      arguments.insert(arguments.end(), {"-o", path() + "/blob", "--blob-only"});
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    ProcessResult packed = runTool(arguments);
    EXPECT_TRUE(packed.exitedWith(0)) << packed.describe();
    return cached ? payloadOf(readFile(launcher())) : readFile(path() + "/blob");
  }

  std::string launcher() const {
    return path() + "/launcher";
  }

  // A launcher's file from its payload's magic and manifest frame on: the
  // blob and what follows it.
  static std::string payloadOf(const std::string& file) {
    size_t at = file.find(std::string("QOV\x5e\x2a\x4d\x18", 7));
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? std::string() : file.substr(at);
  }

  // Starts the blob: linked to a launcher, or for `cached`, written over
  // the packed launcher's payload (of the same length).
  ProcessResult start(const std::string& blob, const Start& how) {
    if (how.cached) {
      std::string file = readFile(launcher());
      std::string old = payloadOf(file);
      EXPECT_EQ(old.size(), blob.size());
      file.replace(file.size() - old.size(), old.size(), blob);
      writeFile(launcher(), file, 0755);
    } else {
      EXPECT_TRUE(linkLauncher(blob, launcher(), path() + "/target"));
    }
    return runCopyOut(launcher(), path() + "/copy", 022, {{"ZOLVAR_THREADS", how.threads}});
  }
};

TEST(CompressedManifest, DamageEndsEveryStartAsUndecodableAndLeavesNothing) {
  for (const Damage& damage : DAMAGES) {
    for (const Start& how : STARTS) {
      if (how.cached && !damage.keepsLength) continue;
      SCOPED_TRACE(std::string(damage.name) + ", " + how.name);
      ManifestReaders scratch;
      std::string blob = scratch.packedBlob(how.packOptions, how.cached);
      std::string frame = manifestFrameOfBlob(blob);
      damage.change(frame);
      ProcessResult result = scratch.start(withManifestFrame(blob, frame), how);
      EXPECT_TRUE(result.exitedWith(2)) << result.describe();
      EXPECT_EQ(result.out, DECODE_MESSAGE);
      std::vector<std::string> left = {"app", "blob", "launcher", "launcher.blob"};
      if (how.cached) left = {"app", "launcher"};
      EXPECT_EQ(listDirectory(scratch.path()), left);
    }
  }
}

// The length of a zstd frame's header: magic, descriptor, window, dictionary
// and content size.
size_t zstdFrameHeaderLength(const std::string& frame) {
  auto descriptor = static_cast<unsigned char>(frame[4]);
  bool singleSegment = (descriptor & 0x20) != 0;
  const size_t contentSize[] = {singleSegment ? 1u : 0u, 2, 4, 8};
  const size_t dictionary[] = {0, 1, 2, 4};
  return 5 + (singleSegment ? 0 : 1) + dictionary[descriptor & 3] + contentSize[descriptor >> 6];
}

// The manifest frame with the entry named `from` renamed `to` (of the same
// length), compressed again into a body of the old body's length: empty raw
// blocks (three zero bytes each) after the zstd frame's header make up the
// difference, and the checksum's four bytes where three would not.
std::string withEntryRenamed(const std::string& frame, const std::string& from,
                             const std::string& to) {
  std::string body = frame.substr(inFrame(BODY_AT));
  std::string entries(load64(frame, inFrame(DECLARED_AT)), '\0');
  EXPECT_EQ(ZSTD_decompress(entries.data(), entries.size(), body.data(), body.size()),
            entries.size());
  size_t at = entries.find(from);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(from.size(), to.size());
  entries.replace(at, to.size(), to);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::string renamed;
  for (int level = 1; level <= 19 && renamed.empty(); ++level) {
    for (int checksum : {0, 1}) {
      ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum);
      std::string out(ZSTD_compressBound(entries.size()), '\0');
      size_t size = ZSTD_compress2(context, out.data(), out.size(), entries.data(), entries.size());
      if (ZSTD_isError(size) || size > body.size() || (body.size() - size) % 3 != 0) continue;
      out.resize(size);
      out.insert(zstdFrameHeaderLength(out), body.size() - size, '\0');
      renamed = out;
      break;
    }
  }
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(renamed.empty()) << "no compression of the renamed manifest fits its body";
  return frame.substr(0, inFrame(BODY_AT)) + renamed;
}

// A name that would leave the directory, in the manifest of a launcher whose
// directory is published, ends the start as undecodable, even where it
// leads to a file of the entry's size: the check looks up no name before
// it has checked it, whichever thread takes it. Damage found first ends the
// start the same way, not with a directory unpacked afresh from the entry
// stream, which still holds the old name.
TEST(CompressedManifest, NameLeavingTheDirectoryEndsACheckOfThePublishedDirectory) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a file deleted before the name" : "whole");
    ManifestReaders scratch;
    // Enough entries for the check to start helpers where there are idle
    // processors; the renamed one comes late.
    for (int i = 0; i < 300; ++i) {
      writeFile(scratch.path() + "/app/many/m" + std::to_string(100 + i), "x");
    }
    writeFile(scratch.path() + "/a/m390", "x");
    std::string blob = scratch.packedBlob({}, true);
    ASSERT_TRUE(runCopyOut(scratch.launcher(), scratch.path() + "/copy", 022, {}).exitedWith(0));
    std::vector<std::string> published = listDirectory(scratch.path());
    std::string frame = withEntryRenamed(manifestFrameOfBlob(blob), "many/m390", "../a/m390");
    if (damaged) {
      for (const std::string& name : published) {
        if (name.rfind("target-", 0) == 0) removeAll(scratch.path() + "/" + name + "/many/m100");
      }
    }
    ProcessResult result = scratch.start(withManifestFrame(blob, frame), STARTS[2]);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.out, DECODE_MESSAGE);
    EXPECT_EQ(listDirectory(scratch.path()), published);
  }
}

// A cached start names its program by the manifest and checks its
// directory by it later, so on one thread, unpacking the stream, as on
// several, where the workers follow the manifest, a manifest that lists the
// stream's entries otherwise (here the program and another file swapped)
// ends the start as undecodable and publishes nothing; verify names it.
TEST(CompressedManifest, ACachedStartRefusesAManifestThatDisagreesWithTheStream) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    ManifestReaders scratch;
    writeFile(scratch.path() + "/app/evil", "#!/bin/sh\necho started the wrong one\n", 0755);
    std::string blob = scratch.packedBlob({"--frame-size", "4096"}, true);
    std::string frame = manifestFrameOfBlob(blob);
    frame = withEntryRenamed(frame, "evil", "xxxx");
    frame = withEntryRenamed(frame, "prog", "evil");
    frame = withEntryRenamed(frame, "xxxx", "prog");
    ProcessResult result =
        scratch.start(withManifestFrame(blob, frame), {"Cached", {}, threads, true});
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.out, DECODE_MESSAGE);
    EXPECT_EQ(listDirectory(scratch.path()), (std::vector<std::string>{"app", "launcher"}));
    ProcessResult verified = runTool({"verify", scratch.launcher()});
    EXPECT_TRUE(verified.exitedWith(1)) << verified.describe();
    EXPECT_NE(verified.err.find(": manifest entry 1 is evil, an executable file of "),
              std::string::npos)
        << verified.describe();
  }
}

// An index whose frames' sizes no longer add up ends every start of a
// launcher, on one thread as on four, so verify refuses it too.
TEST(CompressedManifest, VerifyRefusesAnIndexThatNoLauncherStarts) {
  ManifestReaders scratch;
  std::string blob = scratch.packedBlob({"--frame-size", "4096"});
  auto* data = reinterpret_cast<unsigned char*>(blob.data());
  PayloadIndex index{};
  BlobManifest manifest(blob);
  ASSERT_EQ(manifest.readIndex(data, blob.size(), &index), IndexStatus::Valid);
  unsigned char* firstDecodedSize = data + (index.frames - data) + 16;
  storeLittleEndian64(firstDecodedSize, loadLittleEndian64(firstDecodedSize) + 1);
  for (const char* threads : {"1", "4"}) {
    ProcessResult started = scratch.start(blob, {"Direct", {}, threads});
    EXPECT_TRUE(started.exitedWith(2)) << threads << " threads: " << started.describe();
    EXPECT_EQ(started.out, DECODE_MESSAGE);
  }
  const std::string file = scratch.path() + "/indexed";
  writeFile(file, blob);
  ProcessResult verified = runTool({"verify", file});
  EXPECT_TRUE(verified.exitedWith(1)) << verified.describe();
  EXPECT_EQ(verified.err, "zolvar: " + file +
                              ": payload index does not match its frames or the manifest, so no "
                              "launcher would start it\n");
}

TEST(CompressedManifest, ToolRefusesDamageBeforeItWritesAnything) {
  for (const Damage& damage : DAMAGES) {
    SCOPED_TRACE(damage.name);
    ManifestReaders scratch;
    std::string blob = scratch.packedBlob({"--keep-times"});
    std::string frame = manifestFrameOfBlob(blob);
    damage.change(frame);
    std::string damaged = scratch.path() + "/damaged";
    writeFile(damaged, withManifestFrame(blob, frame));
    std::string expected =
        damage.name == std::string("OtherVersion")
            ? damaged + ": manifest of version 3, which this zolvar does not read"
            : damaged + ": damaged manifest";
    ProcessResult verified = runTool({"verify", damaged});
    EXPECT_FALSE(verified.exitedWith(0)) << verified.describe();
    EXPECT_NE(verified.err.find(expected), std::string::npos) << verified.describe();
    ProcessResult extracted = runTool({"extract", damaged, scratch.path() + "/out"});
    EXPECT_FALSE(extracted.exitedWith(0)) << extracted.describe();
    EXPECT_NE(extracted.err.find(expected), std::string::npos) << extracted.describe();
    EXPECT_FALSE(pathExists(scratch.path() + "/out"));
  }
}

constexpr uint32_t ZSTD_BLOCK_MAX = 128 << 10;

// A zstd frame that declares `declared` bytes and holds `blocks` blocks of
// ZSTD_BLOCK_MAX zeros: as runs (one byte each) or as they are, or the first
// rawBlocks as they are and the rest as runs.
std::string zstdFrameOfZeros(uint64_t declared, size_t blocks, bool runs, size_t rawBlocks = 0) {
  // The magic, a descriptor for an 8-byte content size, a window of one block.
  std::string frame = {'\x28', '\xb5', '\x2f', '\xfd', '\xc0', '\x38'};
  frame.append(8, '\0');
  storeLittleEndian64(reinterpret_cast<unsigned char*>(frame.data() + 6), declared);
  for (size_t i = 0; i < blocks; ++i) {
    bool run = runs && i >= rawBlocks;
    uint32_t header = ZSTD_BLOCK_MAX << 3 | (run ? 1 : 0) << 1 | (i + 1 == blocks ? 1 : 0);
    for (int byte = 0; byte < 3; ++byte) frame += static_cast<char>(header >> 8 * byte);
    frame.append(run ? 1 : ZSTD_BLOCK_MAX, '\0');
  }
  return frame;
}

// A compressed manifest of entryCount entries, `declared` bytes long, whose
// entries are the zstd frame `entries`.
std::string manifestFrameAround(uint32_t entryCount, uint64_t declared,
                                const std::string& entries) {
  std::string frame(SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE + MANIFEST_LENGTH_SIZE, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeManifestHeader(out, MANIFEST_VERSION, false, entryCount);
  storeLittleEndian64(out + SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE, declared);
  frame += entries;
  finishManifest(reinterpret_cast<unsigned char*>(frame.data()), frame.size());
  return frame;
}

// `ulimit -v` of kib before the command, but in a sanitized build, which
// reserves more address space than it can have.
std::string memoryLimit(int kib) {
  return sanitizerBuild() ? "" : "ulimit -v " + std::to_string(kib) + " && ";
}

// verify and extract of file, with at most kib of memory, each fail with
// the one line `refused` and write nothing.
void expectToolRefuses(const ManifestReaders& scratch, const std::string& file, int kib,
                       const std::string& refused) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"verify", file},
        std::vector<std::string>{"extract", file, scratch.path() + "/out"}}) {
    SCOPED_TRACE(command.front());
    ProcessOptions options{
        .argv = {"/bin/sh", "-c", memoryLimit(kib) + "exec \"$0\" \"$@\"", toolPath()}};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    ProcessResult r = runProcess(options);
    EXPECT_TRUE(r.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.err, refused);
  }
  EXPECT_FALSE(pathExists(scratch.path() + "/out"));
}

// The tool takes memory for a compressed manifest as its frame yields
// entries, not as it declares them: in a process that may not have what
// the frame declares (3 GiB, as much as a frame of 1 MiB may), the frame is
// refused as any other that does not decode.
TEST(CompressedManifest, ToolTakesNoMoreMemoryThanTheFrameYields) {
  ManifestReaders scratch;
  const std::string damaged = scratch.path() + "/boastful";
  const uint64_t declared = uint64_t{3} << 30;
  writeFile(damaged, withManifestFrame(scratch.packedBlob({}),
                                       manifestFrameAround(4'000'000, declared,
                                                           zstdFrameOfZeros(declared, 8, false))));
  expectToolRefuses(scratch, damaged, 1 << 20,
                    "zolvar: " + damaged + ": damaged manifest: it does not decode\n");
}

// A manifest frame that really decodes to what it declares, 1 GiB from
// 32 KiB of runs, is refused by its lengths alone, before any of it is
// decoded (with less memory than it would take): by the tool with the
// ratio, by a launcher as undecodable.
TEST(CompressedManifest, ABombIsRefusedByItsLengthsAlone) {
  ManifestReaders scratch;
  const std::string bomb = scratch.path() + "/bomb";
  const uint64_t declared = uint64_t{1} << 30;
  const std::string entries = zstdFrameOfZeros(declared, declared / ZSTD_BLOCK_MAX, true);
  const std::string blob = withManifestFrame(scratch.packedBlob({"--frame-size", "4096"}),
                                             manifestFrameAround(1 << 20, declared, entries));
  writeFile(bomb, blob);
  const int kib = 512 << 10;
  expectToolRefuses(scratch, bomb, kib,
                    "zolvar: " + bomb + ": damaged manifest: its frame of " +
                        std::to_string(entries.size()) + " bytes declares " +
                        std::to_string(declared) + ", more than 4096 to 1\n");
  ASSERT_TRUE(linkLauncher(blob, scratch.launcher(), scratch.path() + "/target"));
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    ProcessResult r =
        runProcess({.argv = {"/bin/sh", "-c", memoryLimit(kib) + "exec \"$0\"", scratch.launcher()},
                    .setEnvironment = {{"ZOLVAR_THREADS", threads}}});
    EXPECT_TRUE(r.exitedWith(2)) << r.describe();
    EXPECT_EQ(r.out, DECODE_MESSAGE);
  }
}

// The entries of a blob's manifest, to be changed and put back.
struct ListedEntry {
  std::string name;
  unsigned char flags;
  uint64_t size;
};

std::vector<ListedEntry> listedEntries(const std::string& blob) {
  BlobManifest manifest(blob);
  EXPECT_TRUE(manifest.present());
  std::vector<ListedEntry> entries;
  ManifestCursor cursor = manifest.cursor();
  ManifestEntry entry;
  while (nextManifestEntry(&cursor, &entry)) {
    entries.push_back({std::string(entry.name, entry.nameLength), entry.flags, entry.size});
  }
  return entries;
}

// A compressed manifest, without times, of `entries`.
std::string manifestFrameOf(const std::vector<ListedEntry>& entries) {
  std::string bytes;
  for (const ListedEntry& listed : entries) {
    std::string one(manifestEntrySize(listed.name.size(), false), '\0');
    storeManifestEntry(
        reinterpret_cast<unsigned char*>(one.data()),
        {listed.name.data(), listed.name.size(), listed.flags, listed.size, false, 0, 0});
    bytes += one;
  }
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
  return manifestFrameAround(static_cast<uint32_t>(entries.size()), bytes.size(), frame);
}

// Where each record of the stream begins, by the unchanged manifest.
std::vector<uint64_t> recordOffsets(const std::vector<ListedEntry>& entries) {
  std::vector<uint64_t> offsets;
  uint64_t at = 0;
  for (const ListedEntry& listed : entries) {
    offsets.push_back(at);
    at += entryRecordLength(listed.name.size(), listed.flags, listed.size);
  }
  return offsets;
}

// A manifest that decodes whole but describes other entries than the stream
// holds is refused by verify, naming the first that disagrees: the
// launcher's workers and its cache's check would follow it, not the stream.
TEST(CompressedManifest, VerifyRefusesAManifestThatDisagreesWithTheStream) {
  ManifestReaders scratch;
  const std::string blob = scratch.packedBlob({});
  const std::vector<ListedEntry> packed = listedEntries(blob);
  ASSERT_EQ(packed.size(), 7u);
  ASSERT_EQ(packed[2].name, "data/f1");
  const std::vector<uint64_t> at = recordOffsets(packed);
  const std::string stream2 =
      "the stream's entry at stream offset " + std::to_string(at[2]) + " is data/f1, a file of ";
  struct Mismatch {
    const char* what;
    void (*change)(std::vector<ListedEntry>& entries);
    std::string problem;
  };
  const Mismatch mismatches[] = {
      {"name", [](std::vector<ListedEntry>& e) { e[2].name = "data/g1"; },
       "manifest entry 3 is data/g1, a file of 10000 bytes, but " + stream2 + "10000 bytes"},
      {"size", [](std::vector<ListedEntry>& e) { e[2].size = 9999; },
       "manifest entry 3 is data/f1, a file of 9999 bytes, but " + stream2 + "10000 bytes"},
      {"kind",
       [](std::vector<ListedEntry>& e) {
         e[2] = {"data/f1", ENTRY_FLAG_SYMLINK, 10};
       },
       "manifest entry 3 is data/f1, a link to a target of 10 bytes, but " + stream2 +
           "10000 bytes"},
      {"mode", [](std::vector<ListedEntry>& e) { e[2].flags = ENTRY_FLAG_EXECUTABLE; },
       "manifest entry 3 is data/f1, an executable file of 10000 bytes, but " + stream2 +
           "10000 bytes"},
      {"flags the launcher ignores", [](std::vector<ListedEntry>& e) { e[2].flags = 0x40; },
       "manifest entry 3 is data/f1, a file of 10000 bytes with flags 0x40, but " + stream2 +
           "10000 bytes"},
      {"one entry fewer", [](std::vector<ListedEntry>& e) { e.pop_back(); },
       "manifest ends after 6 entries, but the stream's entry at stream offset " +
           std::to_string(at[6]) + " is data/f5, a file of 10000 bytes"},
      {"one entry more",
       [](std::vector<ListedEntry>& e) {
         e.push_back({"data/f6", 0, 1});
       },
       "manifest entry 8 is data/f6, a file of 1 bytes, but the stream ends after 7 entries"},
  };
  for (const Mismatch& mismatch : mismatches) {
    SCOPED_TRACE(mismatch.what);
    std::vector<ListedEntry> entries = packed;
    mismatch.change(entries);
    const std::string file = scratch.path() + "/disagreeing";
    writeFile(file, withManifestFrame(blob, manifestFrameOf(entries)));
    ProcessResult verified = runTool({"verify", file});
    EXPECT_TRUE(verified.exitedWith(1)) << verified.describe();
    EXPECT_EQ(verified.err, "zolvar: " + file + ": " + mismatch.problem + "\n");
  }
  // Zeros that decode to the declared length are no entries at all.
  const std::string zeros = scratch.path() + "/zeros";
  writeFile(zeros, withManifestFrame(
                       blob, manifestFrameAround(200, ZSTD_BLOCK_MAX,
                                                 zstdFrameOfZeros(ZSTD_BLOCK_MAX, 1, false))));
  ProcessResult verified = runTool({"verify", zeros});
  EXPECT_TRUE(verified.exitedWith(1)) << verified.describe();
  EXPECT_EQ(verified.err,
            "zolvar: " + zeros + ": damaged manifest: its entry 1 is empty or runs past its end\n");
}

// Out of memory, the tool says so in one line that names the command and
// what it works on, and leaves nothing: packing a tree under a limit that
// its compressing threads do not fit in, and verifying a payload whose
// manifest truly decodes to 400 MiB (from 140 KiB, within the ratio) with
// 256 MiB.
TEST(CompressedManifest, TheToolOutOfMemorySaysSoInOneLine) {
  if (sanitizerBuild()) GTEST_SKIP() << "a sanitized build reserves more than the limit";
  ManifestReaders scratch;
  const std::string blob = scratch.packedBlob({});
  const std::string tree = scratch.path() + "/big";
  writeFile(tree + "/prog", patternedBytes(8 << 20, 1), 0755);
  const std::string large = scratch.path() + "/large";
  const uint64_t declared = uint64_t{400} << 20;
  writeFile(large, withManifestFrame(
                       blob, manifestFrameAround(
                                 1 << 19, declared,
                                 zstdFrameOfZeros(declared, declared / ZSTD_BLOCK_MAX, true, 1))));
  const std::string out = scratch.path() + "/out";
  struct Case {
    std::vector<std::string> command;
    int kib;
    std::string line;
  };
  const Case cases[] = {
      {{"pack", tree, "--program", "prog", "--blob-only", "-o", out},
       64 << 10,
       "zolvar: pack " + tree + ": out of memory\n"},
      {{"verify", large}, 256 << 10, "zolvar: verify " + large + ": out of memory\n"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.command.front());
    ProcessOptions options{
        .argv = {"/bin/sh", "-c", memoryLimit(testCase.kib) + "exec \"$0\" \"$@\"", toolPath()}};
    options.argv.insert(options.argv.end(), testCase.command.begin(), testCase.command.end());
    ProcessResult r = runProcess(options);
    EXPECT_TRUE(r.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.err, testCase.line);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(pathExists(out));
  }
}

// Packed, then with the manifest stored as version 1 wrote it: both start
// every way and extract to the same tree with the same kept times.
TEST(CompressedManifest, StoredManifestsOfOlderPackersStillRead) {
  for (const Start& how : STARTS) {
    SCOPED_TRACE(how.name);
    for (bool stored : {false, true}) {
      // Stored, the payload is longer than the cached launcher's.
      if (stored && how.cached) continue;
      ManifestReaders scratch;
      std::string blob = scratch.packedBlob(how.packOptions, how.cached);
      if (stored) blob = withStoredManifest(blob);
      EXPECT_EQ(BlobManifest(blob).version(), stored ? MANIFEST_VERSION_STORED : MANIFEST_VERSION);
      ProcessResult result = scratch.start(blob, how);
      EXPECT_TRUE(result.exitedWith(0)) << result.describe();
      EXPECT_EQ(readFile(scratch.path() + "/copy/data/f5"), patternedBytes(10000, 5));
      // A cached start's second run checks the published tree against it.
      if (std::string(how.name) == "Cached") {
        ProcessResult again = runCopyOut(scratch.path() + "/launcher", scratch.path() + "/again",
                                         022, {{"ZOLVAR_THREADS", how.threads}});
        EXPECT_TRUE(again.exitedWith(0)) << again.describe();
      }
      // The tool reads a launcher as well as a blob.
      std::string written = scratch.launcher();
      if (!how.cached) {
        written = scratch.path() + "/written";
        writeFile(written, blob);
      }
      ProcessResult verified = runTool({"verify", written});
      EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
      ProcessResult extracted = runTool({"extract", written, scratch.path() + "/out"});
      EXPECT_TRUE(extracted.exitedWith(0)) << extracted.describe();
      EXPECT_EQ(readFile(scratch.path() + "/out/data/f2"), patternedBytes(10000, 2));
      if (std::string(how.name) == "SequentialWithKeptTimes") {
        EXPECT_EQ(modificationTime(scratch.path() + "/out/data/f2"),
                  modificationTime(scratch.path() + "/app/data/f2"));
      }
    }
  }
}

}  // namespace
}  // namespace zolvar::test

// The interpreter fields that a pack with bundled libraries leaves open:
// the launcher writes the carried loader's absolute path into each listed
// file as it unpacks it, on one thread and on several, and `zolvar extract`
// does the same for the directory it writes. The payloads here are packed
// as usual and given the list by hand, around a real dynamic executable
// whose 4096-byte field names no loader until it is filled.

#include "format/interpreter_fill.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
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

const std::string LOADER_NAME = ".zolvar-libs/ld-linux-x86-64.so.2";
const char* const FILLED[] = {"bin/probe", "bin/probe-again"};

const unsigned char* bytesOf(const std::string& text, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(text.data() + at);
}

// Where the probe's interpreter field lies in its file.
InterpreterFillRecord interpreterField(const std::string& elf) {
  InterpreterFillRecord record{};
  Elf64_Ehdr header;
  memcpy(&header, elf.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    memcpy(&segment, elf.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    if (segment.p_type != PT_INTERP) continue;
    record.offset = segment.p_offset;
    record.fieldSize = static_cast<uint32_t>(segment.p_filesz);
  }
  return record;
}

// The stream index of each named entry, from the blob's manifest.
uint32_t entryIndexOf(const std::string& blob, const std::string& name) {
  BlobManifest manifest(blob);
  EXPECT_TRUE(manifest.present());
  ManifestCursor cursor = manifest.cursor();
  ManifestEntry entry;
  for (uint32_t index = 0; nextManifestEntry(&cursor, &entry); ++index) {
    if (name == std::string(entry.name, entry.nameLength)) return index;
  }
  ADD_FAILURE() << name << " is not in the manifest";
  return 0;
}

// The blob with a list frame right after its manifest: the trailer and the
// index's frame offsets move by the frame's size.
std::string withInterpreterFill(std::string blob,
                                const std::vector<InterpreterFillRecord>& records) {
  std::string frame(interpreterFillFrameSize(LOADER_NAME.size(), records.size()), '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  storeInterpreterFillHead(out, LOADER_NAME.data(), LOADER_NAME.size(),
                           static_cast<uint32_t>(records.size()));
  unsigned char* recordsOut = out + interpreterFillFrameSize(LOADER_NAME.size(), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    storeInterpreterFillRecord(recordsOut + i * INTERPRETER_FILL_RECORD_SIZE, records[i]);
  }
  size_t manifestEnd = PAYLOAD_MAGIC_SIZE + SKIPPABLE_HEADER_SIZE +
                       loadLittleEndian32(bytesOf(blob, PAYLOAD_MAGIC_SIZE + 4));
  auto* data = reinterpret_cast<unsigned char*>(blob.data());
  PayloadIndex index;
  BlobManifest manifest(blob);
  if (manifest.readIndex(data, blob.size(), &index) == IndexStatus::Valid) {
    size_t records = static_cast<size_t>(index.frames - data);
    for (uint32_t i = 0; i < index.frameCount; ++i) {
      unsigned char* offset = data + records + i * INDEX_FRAME_RECORD_SIZE;
      storeLittleEndian64(offset, loadLittleEndian64(offset) + frame.size());
    }
  }
  size_t trailer = blob.size() - PAYLOAD_TRAILER_SIZE;
  storeLittleEndian64(data + trailer, loadLittleEndian64(data + trailer) + frame.size());
  blob.insert(manifestEnd, frame);
  return blob;
}

// The host's loader, carried in the tree, starts the probes; a script
// first in the tree runs both.
void writeTree(const std::string& app) {
  writeFile(app + "/run",
            "#!/bin/sh\nhere=$(dirname \"$0\")\n\"$here/bin/probe\" && "
            "exec \"$here/bin/probe-again\"\n",
            0755);
  const std::string probe = readFile(ZOLVAR_INTERPRETER_PROBE);
  for (const char* name : FILLED) writeFile(app + "/" + name, probe, 0755);
  char* loader = realpath("/lib64/ld-linux-x86-64.so.2", nullptr);
  ASSERT_NE(loader, nullptr);
  writeFile(app + "/" + LOADER_NAME, readFile(loader), 0755);
  free(loader);
  for (int i = 0; i < 4; ++i) {
    writeFile(app + "/data/f" + std::to_string(i), patternedBytes(9000, i));
  }
}

// A blob of the tree, cut into frames of frameSize, with the probes listed.
std::string packListedBlob(const ScratchDir& scratch, const std::string& frameSize,
                           InterpreterFillRecord* probeField = nullptr) {
  const std::string app = scratch / "app";
  writeTree(app);
  const std::string blobPath = scratch / "blob";
  ProcessResult packed = runTool({"pack", app, "--program", "run", "-o", blobPath, "--blob-only",
                                  "--level", "1", "--frame-size", frameSize});
  EXPECT_TRUE(packed.exitedWith(0)) << packed.describe();
  std::string blob = readFile(blobPath);
  InterpreterFillRecord field = interpreterField(readFile(ZOLVAR_INTERPRETER_PROBE));
  EXPECT_EQ(field.fieldSize, INTERPRETER_FIELD_SIZE);
  std::vector<InterpreterFillRecord> records;
  for (const char* name : FILLED) {
    InterpreterFillRecord record = field;
    record.entryIndex = entryIndexOf(blob, name);
    records.push_back(record);
  }
  if (probeField != nullptr) *probeField = field;
  return withInterpreterFill(blob, records);
}

std::string probeOutput(const std::string& directory) {
  std::string line = "interpreter " + directory + "/" + LOADER_NAME + "\nlibrary path unset\n";
  return line + line;
}

const UnpackCase UNPACKS[] = {
    {"OneFrameSequential", "1048576", "1"},
    {"SmallFramesSequential", "4096", "1"},
    {"SmallFramesOnWorkers", "4096", "4"},
    {"FramesAroundWholeFilesOnWorkers", "32768", "4"},
};

class InterpreterFillTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(InterpreterFillTest, TheLauncherWritesTheLoadersPathBeforeTheProgramStarts) {
  ScratchDir scratch;
  const std::string blob = packListedBlob(scratch, GetParam().frameSize);
  const std::string launcher = scratch / "launcher";
  const std::string target = scratch / "target";
  ASSERT_TRUE(linkLauncher(blob, launcher, target));
  ProcessResult r =
      runProcess({.argv = {launcher}, .setEnvironment = {{"ZOLVAR_THREADS", GetParam().threads}}});
  EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  EXPECT_EQ(r.out, probeOutput(target));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(pathExists(target));
}

INSTANTIATE_TEST_SUITE_P(Unpacks, InterpreterFillTest, ::testing::ValuesIn(UNPACKS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterpreterFillExtract, AnExtractedTreeRunsAsUnderTheLauncher) {
  ScratchDir scratch;
  const std::string blob = packListedBlob(scratch, "4096");
  writeFile(scratch / "listed.blob", blob);
  // A relative directory gets the path the kernel resolves from here.
  ProcessResult extracted =
      runTool({"extract", "listed.blob", "tree"}, {.workingDirectory = scratch.path()});
  ASSERT_TRUE(extracted.exitedWith(0)) << extracted.describe();
  ProcessResult r = runProcess({.argv = {scratch / "tree/run"}});
  EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  EXPECT_EQ(r.out, probeOutput(scratch / "tree"));
}

// A few bytes longer than the field leaves room for, yet a path that
// fits the launcher's buffer: components of up to 250 bytes.
std::string directoryTooLong(const ScratchDir& scratch) {
  const size_t length = INTERPRETER_FIELD_SIZE - LOADER_NAME.size() + 8;
  std::string path = scratch / "deep";
  while (path.size() < length) {
    path += "/" + std::string(std::min<size_t>(250, length - path.size() - 1), 'd');
  }
  return path;
}

TEST(InterpreterFillTooLong, EndsTheRunBeforeAnythingIsUnpacked) {
  ScratchDir scratch;
  const std::string blob = packListedBlob(scratch, "4096");
  const std::string launcher = scratch / "launcher";
  const std::string target = directoryTooLong(scratch);
  ASSERT_TRUE(linkLauncher(blob, launcher, target));
  const std::string longest = std::to_string(INTERPRETER_FIELD_SIZE - 2 - LOADER_NAME.size());
  expectLauncherRefuses(launcher, "",
                        "Error, target path '" + target +
                            "' is too long for the packed loader's path (at most " + longest +
                            " bytes).\n",
                        scratch / "deep");
  ProcessResult extracted = runTool({"extract", launcher, target});
  EXPECT_TRUE(extracted.exitedWith(1)) << extracted.describe();
  EXPECT_NE(extracted.err.find(target + ": too long for the packed loader's path (at most " +
                               longest + " bytes)"),
            std::string::npos)
      << extracted.err;
  EXPECT_FALSE(pathExists(scratch / "deep"));
}

// A list that contradicts the manifest is damage, met before anything is
// written, by the launcher and by extract.
TEST(InterpreterFillDamaged, AFieldPastTheFilesEndIsUndecodable) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeTree(app);
  const std::string blobPath = scratch / "blob";
  ProcessResult packed = runTool({"pack", app, "--program", "run", "-o", blobPath, "--blob-only",
                                  "--level", "1", "--frame-size", "4096"});
  ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
  std::string blob = readFile(blobPath);
  InterpreterFillRecord past{};
  past.entryIndex = entryIndexOf(blob, "data/f0");
  past.offset = 9000 - 100;
  past.fieldSize = INTERPRETER_FIELD_SIZE;
  const std::string launcher = scratch / "launcher";
  const std::string target = scratch / "target";
  ASSERT_TRUE(linkLauncher(withInterpreterFill(blob, {past}), launcher, target));
  expectLauncherRefuses(launcher, DECODE_MESSAGE, "", target);
  ProcessResult extracted = runTool({"extract", launcher, target});
  EXPECT_TRUE(extracted.exitedWith(1)) << extracted.describe();
  EXPECT_NE(extracted.err.find(launcher + ": damaged list of interpreter fields"),
            std::string::npos)
      << extracted.err;
  EXPECT_FALSE(pathExists(target));
}

}  // namespace
}  // namespace zolvar::test

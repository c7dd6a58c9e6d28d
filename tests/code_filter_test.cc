// Machine code is stored with its calls converted (format/code_filter.h)
// and every reader turns it back: real binaries of the host round-trip
// byte for byte through the launcher, on one thread and on several, with
// frames cut inside their code, and through `zolvar extract`. A filter that
// cannot be read ends the run before anything is written.

#include "format/code_filter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "tests/extraction_support.h"
#include "tests/support/blob_manifest.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

// The manifest's flags byte in a blob.
constexpr size_t MANIFEST_FLAGS = PAYLOAD_MAGIC_SIZE + MANIFEST_FLAGS_AT;

struct StoredFile {
  const char* name;
  const char* source;
};

// Real code of both machines the filter knows.
const StoredFile STORED[] = {
    {"bin/python3.11", "/usr/bin/python3.11"},
    {"lib/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
    {"lib/aarch64/libc.so.6", "/usr/aarch64-linux-gnu/lib/libc.so.6"},
};

// The program prints the unpacked files, so that the run shows what it got.
void writeTree(const std::string& app) {
  std::string run = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && exec cat";
  for (const StoredFile& file : STORED) {
    char* source = realpath(file.source, nullptr);
    ASSERT_NE(source, nullptr) << file.source;
    writeFile(app + "/" + file.name, readFile(source), 0755);
    free(source);
    run += std::string(" ") + file.name;
  }
  writeFile(app + "/run", run + "\n", 0755);
}

std::string storedBytes(const std::string& app) {
  std::string bytes;
  for (const StoredFile& file : STORED) bytes += readFile(app + "/" + file.name);
  return bytes;
}

bool skipWithoutTheBinaries() {
  for (const StoredFile& file : STORED) {
    if (access(file.source, R_OK) != 0) return true;
  }
  return false;
}

std::string packBlob(const ScratchDir& scratch, const std::string& frameSize,
                     const std::vector<std::string>& more = {}) {
  const std::string blobPath = scratch / "blob";
  std::vector<std::string> arguments = {"pack", scratch / "app", "--program",   "run",
                                        "-o",   blobPath,        "--blob-only", "--level",
                                        "1",    "--frame-size",  frameSize};
  arguments.insert(arguments.end(), more.begin(), more.end());
  ProcessResult packed = runTool(arguments);
  EXPECT_TRUE(packed.exitedWith(0)) << packed.describe();
  return readFile(blobPath);
}

// Frames of an odd size end inside the code, most of them inside a call.
const UnpackCase UNPACKS[] = {
    {"OneFrameSequential", "67108864", "1"},
    {"FramesInsideTheCodeSequential", "100003", "1"},
    {"FramesInsideTheCodeOnWorkers", "100003", "4"},
};

class CodeFilterTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(CodeFilterTest, TheLauncherAndExtractWriteTheOriginalBytes) {
  if (skipWithoutTheBinaries()) GTEST_SKIP() << "no host python3.11, libc or arm64 libc";
  ScratchDir scratch;
  writeTree(scratch / "app");
  const std::string blob = packBlob(scratch, GetParam().frameSize);
  ASSERT_EQ(blob.compare(0, PAYLOAD_MAGIC_SIZE, "QOV"), 0);
  ASSERT_EQ(
      findCodeFilterMark(reinterpret_cast<const unsigned char*>(blob.data()) + PAYLOAD_MAGIC_SIZE,
                         blob.size() - PAYLOAD_MAGIC_SIZE),
      CodeFilterMark::Both);
  const std::string launcher = scratch / "launcher";
  const std::string target = scratch / "target";
  ASSERT_TRUE(linkLauncher(blob, launcher, target));
  ProcessResult r =
      runProcess({.argv = {launcher}, .setEnvironment = {{"ZOLVAR_THREADS", GetParam().threads}}});
  EXPECT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_TRUE(r.out == storedBytes(scratch / "app")) << "the unpacked code differs";
  EXPECT_FALSE(pathExists(target));

  ProcessResult extracted = runTool({"extract", launcher, scratch / "tree"});
  ASSERT_TRUE(extracted.exitedWith(0)) << extracted.describe();
  EXPECT_TRUE(storedBytes(scratch / "tree") == storedBytes(scratch / "app"));
}

INSTANTIATE_TEST_SUITE_P(Unpacks, CodeFilterTest, ::testing::ValuesIn(UNPACKS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodeFilterPack, IsSmallerAndWithoutItThePayloadIsAsBefore) {
  if (skipWithoutTheBinaries()) GTEST_SKIP() << "no host python3.11, libc or arm64 libc";
  ScratchDir scratch;
  writeTree(scratch / "app");
  const std::string filtered = packBlob(scratch, "1048576");
  const std::string plain = packBlob(scratch, "1048576", {"--no-code-filter"});
  EXPECT_EQ(plain.compare(0, PAYLOAD_MAGIC_SIZE, "QOV"), 0);
  EXPECT_EQ(filtered.compare(0, PAYLOAD_MAGIC_SIZE, "QOV"), 0);
  EXPECT_EQ(plain[MANIFEST_FLAGS] & MANIFEST_FLAG_CODE_FILTERED, 0);
  EXPECT_NE(filtered[MANIFEST_FLAGS] & MANIFEST_FLAG_CODE_FILTERED, 0);
  EXPECT_LT(filtered.size(), plain.size());
  // Each machine's code is filtered by its own method.
  CodeFilterCursor filter;
  const auto* afterMagic =
      reinterpret_cast<const unsigned char*>(filtered.data()) + PAYLOAD_MAGIC_SIZE;
  ASSERT_EQ(findCodeFilter(afterMagic, filtered.size() - PAYLOAD_MAGIC_SIZE, &filter),
            CodeFilterStatus::Valid);
  std::set<std::pair<uint32_t, unsigned char>> methods;
  CodeFilterRange range;
  while (nextCodeFilterRange(&filter, &range)) methods.insert({range.entryIndex, range.method});
  EXPECT_EQ(methods.size(), 3u);
  EXPECT_EQ(std::count_if(methods.begin(), methods.end(),
                          [](const auto& m) { return m.second == CODE_FILTER_AARCH64_CALLS; }),
            1);
  EXPECT_EQ(packBlob(scratch, "1048576"), filtered) << "packing is not reproducible";
}

// The filter frame's version byte, found behind the manifest and the
// metadata frames before it.
size_t filterVersionOffset(const std::string& blob) {
  size_t at = PAYLOAD_MAGIC_SIZE;
  for (;;) {
    const auto* frame = reinterpret_cast<const unsigned char*>(blob.data() + at);
    if (blob.compare(at + SKIPPABLE_HEADER_SIZE, 4, "ZFLT") == 0) {
      return at + SKIPPABLE_HEADER_SIZE + 4;
    }
    EXPECT_EQ(loadLittleEndian32(frame), ENTRY_METADATA_FRAME_MAGIC);
    at += SKIPPABLE_HEADER_SIZE + loadLittleEndian32(frame + 4);
  }
}

// The launcher, on one thread and on several, and the tool's readers refuse
// the blob before anything is written.
void expectRefusedByEveryReader(const ScratchDir& scratch, const std::string& blob,
                                const std::string& toolMessage) {
  const std::string launcher = scratch / "launcher";
  const std::string target = scratch / "target";
  ASSERT_TRUE(linkLauncher(blob, launcher, target));
  expectLauncherRefuses(launcher, DECODE_MESSAGE, "", target);
  for (const char* command : {"extract", "verify", "list"}) {
    std::vector<std::string> arguments = {command, launcher};
    if (std::string(command) == "extract") arguments.push_back(scratch / "tree");
    ProcessResult r = runTool(arguments);
    EXPECT_TRUE(r.exitedWith(1)) << command << ": " << r.describe();
    EXPECT_NE(r.err.find(launcher + ": " + toolMessage), std::string::npos) << r.err;
  }
  EXPECT_FALSE(pathExists(scratch / "tree"));
}

TEST(CodeFilterDamaged, AnotherVersionIsRefusedBeforeAnythingIsWritten) {
  if (skipWithoutTheBinaries()) GTEST_SKIP() << "no host python3.11, libc or arm64 libc";
  ScratchDir scratch;
  writeTree(scratch / "app");
  std::string blob = packBlob(scratch, "100003");
  blob[filterVersionOffset(blob)] = CODE_FILTER_VERSION + 1;
  expectRefusedByEveryReader(scratch, blob, "damaged code filter frame, or one of another version");
}

struct MarkCase {
  const char* name;
  // A tree whose packer writes a filter frame, whose mark is then taken
  // away; else one without code, whose manifest is then marked.
  bool withCode;
  // The manifest stored as version 1 wrote it (which drops the mark) first.
  bool stored;
  const char* toolMessage;
};

void PrintTo(const MarkCase& mark, std::ostream* out) {
  *out << mark.name;
}

// The manifest's mark and the filter frame go together: either alone is
// refused by every reader, not read as stored code by one and converted by
// another.
const MarkCase MARK_CASES[] = {
    {"MarkWithoutAFilter", false, false,
     "manifest marks the code as converted, but the payload has no code filter"},
    {"FilterWithoutTheMark", true, false,
     "code filter frame in a payload whose manifest does not mark the code as converted"},
    {"MarkInAStoredManifest", true, true,
     "manifest of version 1 marks the code as converted, which only a version 2 one may"},
};

class CodeFilterMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(CodeFilterMarkTest, IsRefusedBeforeAnythingIsWritten) {
  const MarkCase& mark = GetParam();
  if (mark.withCode && skipWithoutTheBinaries()) {
    GTEST_SKIP() << "no host python3.11, libc or arm64 libc";
  }
  ScratchDir scratch;
  if (mark.withCode) {
    writeTree(scratch / "app");
  } else {
    writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  }
  std::string blob = packBlob(scratch, "1048576");
  ASSERT_EQ(blob.compare(0, PAYLOAD_MAGIC_SIZE, "QOV"), 0);
  if (mark.stored) blob = withStoredManifest(blob);
  blob[MANIFEST_FLAGS] = static_cast<char>(blob[MANIFEST_FLAGS] ^ MANIFEST_FLAG_CODE_FILTERED);
  expectRefusedByEveryReader(scratch, blob, mark.toolMessage);
}

INSTANTIATE_TEST_SUITE_P(Marks, CodeFilterMarkTest, ::testing::ValuesIn(MARK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The magic is one text for every payload: a filtered one's with its third
// byte changed is no payload to the tool either.
TEST(CodeFilterDamaged, TheToolRefusesTheMagicQOF) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  std::string blob = packBlob(scratch, "1048576");
  blob[2] = 'F';
  writeFile(scratch / "qof", blob);
  ProcessResult r = runTool({"list", scratch / "qof"});
  EXPECT_TRUE(r.exitedWith(1)) << r.describe();
  EXPECT_NE(r.err.find("bad magic at offset 0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zolvar::test

/*
 * Runs the tool's list command on payloads that are packed from a tree or built byte by byte, and
 * compares exit code, output and error text. The fixture writes each input to the same scratch
 * file, so a later call replaces the earlier input. packedBlob and PACKED_LISTING belong together
 * as the shared good input and its expected lines. Damaged input goes through expectRejected,
 * which does not look at standard output, since records before the damage may already be printed.
 */
#include "tool/payload_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tests/support/elf_builder.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/pack_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

class ListTest : public ::testing::Test {
 protected:
  ProcessResult list(const std::string& bytes) {
    writeFile(file(), bytes);
    return runTool({"list", file()});
  }

  // Damaged input: status 1 and exactly one line "zolvar: FILE: ..." that
  // contains the reason.
  void expectRejected(const ProcessResult& run, const std::string& reason,
                      const std::string& what) {
    EXPECT_EQ(run.exitCode, 1) << what;
    std::vector<std::string> lines = run.errLines();
    // A failed ASSERT returns from this helper, so lines[0] is not read from an empty vector; the
    // caller's loop still goes on to its next case.
    ASSERT_EQ(lines.size(), 1u) << what << ": " << run.err;
    EXPECT_EQ(lines[0].rfind("zolvar: " + file() + ": ", 0), 0u) << what << ": " << lines[0];
    EXPECT_NE(lines[0].find(reason), std::string::npos) << what << ": " << lines[0];
  }

  std::string file() const {
    return scratch / "input";
  }

  // A packed tree with every kind of record.
  std::string packedBlob() {
    writeFile(tree / "app/bin/run", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(tree / "app/README", "read me\n");
    writeFile(tree / "app/empty", "");
    writeFile(tree / "app/lib/tool", std::string(70000, 't'), 0700);
    writeFile(tree / "app/lib/data.bin", std::string(3000, 'd'));
    makeLink(tree / "app/current", "lib/tool");
    makeLink(tree / "app/lib/up", "../README");
    // Beside app, not in it, so the blob is not part of the tree being packed.
    std::string blobPath = tree / "blob";
    packBlob(tree / "app", "bin/run", blobPath);
    return readFile(blobPath);
  }

  // bin/run, the name given to packBlob, comes first; the rest follow in byte order, so README
  // stands before current. A file's size is its content, 10 + 7 = 17 bytes for the script; a
  // link's is its target text, 8 bytes for lib/tool.
  static constexpr const char* PACKED_LISTING =
      "x\t17\tbin/run\n"
      "-\t8\tREADME\n"
      "l\t8\tcurrent -> lib/tool\n"
      "-\t0\tempty\n"
      "-\t3000\tlib/data.bin\n"
      "x\t70000\tlib/tool\n"
      "l\t9\tlib/up -> ../README\n";

  ScratchDir scratch;
  ScratchDir tree;
};

TEST_F(ListTest, ListsAPackedBlobInStreamOrder) {
  ProcessResult run = list(packedBlob());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, PACKED_LISTING);
  EXPECT_EQ(run.err, "");
}

TEST_F(ListTest, ListsThePayloadSectionOfAnElfFile) {
  std::string blob = packedBlob();
  // The .data section starts with the magic as well, so the listing is right only if the payload
  // is found by its section name.
  BuiltElf elf = buildElf({{".text", ELF_SECTION_PROGBITS, "code"},
                           {PAYLOAD_SECTION_NAME, ELF_SECTION_PROGBITS, blob},
                           {".data", ELF_SECTION_PROGBITS, "QOVnot-this-one"}});
  ProcessResult run = list(elf.bytes);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, PACKED_LISTING);
}

TEST_F(ListTest, IgnoresWhatFollowsTheFrame) {
  std::string blob = packedBlob();
  for (const std::string& bytes :
       {blob.substr(0, blob.size() - PAYLOAD_TRAILER_SIZE), blob + "garbage after the trailer"}) {
    ProcessResult run = list(bytes);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, PACKED_LISTING);
  }
}

TEST_F(ListTest, ReadsRecordsByteForByte) {
  const std::string name1023(ENTRY_STRING_MAX, 'n');
  const std::string end(1, '\0');
  struct Case {
    const char* what;
    std::string stream;
    std::string listing;
  };
  // 0xfc leaves bits 0 and 1 clear, so f lists as '-'; 0xfd adds bit 0, the executable flag, so x
  // lists as 'x'. Names and targets of 1023 bytes are the longest accepted;
  // RejectsMalformedEntryStreams has the 1024-byte counterparts.
  const Case cases[] = {
      {"only the end marker", end, ""},
      {"empty file then link", fileRecord("e", "") + linkRecord("l", "/abs/t") + end,
       "-\t0\te\nl\t6\tl -> /abs/t\n"},
      {"flag bits 2 to 7 ignored",
       fileRecord("f", "abc", 0xfc) + fileRecord("x", "", 0xfd) + linkRecord("l", "t") + end,
       "-\t3\tf\nx\t0\tx\nl\t1\tl -> t\n"},
      {"executable flag on a link changes nothing",
       std::string("l") + '\0' + char(ENTRY_FLAG_SYMLINK | ENTRY_FLAG_EXECUTABLE) + "t" + '\0' +
           end,
       "l\t1\tl -> t\n"},
      {"name and target of 1023 bytes",
       fileRecord(name1023, "", 1) + linkRecord("l", name1023) + end,
       "x\t0\t" + name1023 + "\nl\t1023\tl -> " + name1023 + "\n"},
      {"bytes after the end marker", fileRecord("a", "") + end + fileRecord("b", ""), "-\t0\ta\n"},
  };
  for (const Case& testCase : cases) {
    ProcessResult run = list(makeBlob(testCase.stream));
    EXPECT_EQ(run.exitCode, 0) << testCase.what << ": " << run.err;
    EXPECT_EQ(run.out, testCase.listing) << testCase.what;
  }
}

TEST_F(ListTest, RejectsMalformedEntryStreams) {
  const std::string end(1, '\0');
  const std::string record = fileRecord("a", "content");
  struct Case {
    const char* what;
    std::string stream;
    const char* reason;
  };
  // A file record is name, NUL, one flag byte, eight size bytes and content, so record takes 1 + 1
  // + 1 + 8 + 7 = 18 bytes. A cut is reported where the data ends: two more name bytes make it 20.
  // An overlong string is reported where it starts, at 3 for a target behind "l", NUL and flags,
  // but an empty target at the start of its record.
  const Case cases[] = {
      {"empty stream", "", "stream cut at stream offset 0"},
      {"no end marker", record, "stream cut at stream offset 18"},
      {"cut in a name", record + "bc", "stream cut at stream offset 20"},
      {"cut after the flags", record + "b" + end + '\0', "stream cut at stream offset 21"},
      {"cut in the size", record.substr(0, 6), "stream cut at stream offset 6"},
      {"content shorter than its size", record.substr(0, record.size() - 1),
       "stream cut at stream offset 17"},
      {"cut in a link target", linkRecord("l", "target").substr(0, 5),
       "stream cut at stream offset 5"},
      {"name of 1024 bytes", fileRecord(std::string(1024, 'n'), "") + end,
       "entry name longer than 1023 bytes at stream offset 0"},
      {"link target of 1024 bytes", linkRecord("l", std::string(1024, 't')) + end,
       "link target longer than 1023 bytes at stream offset 3"},
      {"empty link target", linkRecord("l", "") + end,
       "empty link target for l at stream offset 0"},
  };
  for (const Case& testCase : cases) {
    expectRejected(list(makeBlob(testCase.stream)), testCase.reason, testCase.what);
  }
}

TEST_F(ListTest, RejectsDamagedFilesWithOneLine) {
  std::string blob = packedBlob();
  std::string flipped = blob;
  flipped[blob.size() / 2] ^= 0x20;
  std::string badFirst = blob;
  badFirst[0] = 'X';
  std::string badLast = blob;
  badLast[2] = 'W';
  BuiltElf elf = buildElf({{PAYLOAD_SECTION_NAME, ELF_SECTION_PROGBITS, blob}});
  BuiltElf elfBadMagic = buildElf({{PAYLOAD_SECTION_NAME, ELF_SECTION_PROGBITS, "QOX" + blob}});
  std::string elfCut = elf.bytes.substr(0, elf.bytes.size() - 10);
  std::string elfShortSection = elf.bytes;
  // Skips the 64-byte null section header and goes 32 bytes into the next one, to sh_size. A size
  // of 2 is less than the three bytes of the magic.
  put64(elfShortSection, elf.headerTableOffset + 64 + 32, 2);

  // Offsets count from the start of the blob, magic included, so the cut is reported at the
  // input's length. The string is named because the case keeps only a pointer to its text.
  const std::string halfCut = "frame cut at compressed offset " + std::to_string(blob.size() / 2);
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"bad magic in byte 0", badFirst, "bad magic"},
      {"bad magic in byte 2", badLast, "bad magic"},
      {"neither ELF nor blob", "#!/bin/sh\necho hello\n", "bad magic"},
      {"empty file", "", "bad magic"},
      {"magic only", "QOV", "frame cut at compressed offset 3"},
      {"blob cut in half", blob.substr(0, blob.size() / 2), halfCut.c_str()},
      {"flipped byte in the frame", flipped, "damaged frame at compressed offset "},
      {"truncated ELF", elfCut, "cut short"},
      {"ELF payload section without the magic", elfBadMagic.bytes, "bad payload magic"},
      {"ELF payload section shorter than the magic", elfShortSection, "bad payload magic"},
      {"ELF without a payload", readFile(toolPath()), "no .zolvar.payload section"},
  };
  for (const Case& testCase : cases)
    expectRejected(list(testCase.bytes), testCase.reason, testCase.what);
}

TEST_F(ListTest, RejectsAFrameWhoseWindowTheLauncherCannotDecode) {
  // Without a content size the frame declares the full window instead of
  // one fitted to the content.
  std::string frame = compressFrame(
      std::string(1, '\0'), {.windowLog = PAYLOAD_WINDOW_LOG_MAX + 1, .contentSize = false});
  // A lone end marker is a valid stream, so only the window can cause the refusal. Offset 3 is the
  // first byte after the magic.
  expectRejected(list(blobFromFrame(frame)),
                 "damaged frame at compressed offset 3: Frame requires too much memory",
                 "window 2^28");
}

TEST_F(ListTest, MissingFileAndUsage) {
  ProcessResult missing = runTool({"list", scratch / "nothing"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "zolvar: " + scratch / "nothing" + ": No such file or directory\n");
  // Wrong usage exits with 2, apart from the 1 given for a file that cannot be listed.
  EXPECT_EQ(runTool({"list"}).exitCode, 2);
  EXPECT_EQ(runTool({"list", "a", "b"}).exitCode, 2);
}

}  // namespace
}  // namespace zolvar::test

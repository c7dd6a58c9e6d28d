// extract and verify as a user meets them, the help of every command, and
// what pack prints with --quiet and --progress.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tests/support/entry_stream_builder.h"
#include "tests/support/launcher_builder.h"
#include "tests/support/pack_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"

namespace zolvar::test {
namespace {

namespace fs = std::filesystem;

// A single zero byte, the end marker that closes an entry stream. It is built by count because a
// string made from the literal "\0" would be empty.
const std::string END(1, '\0');

// Sets the umask for the scope; the tool inherits it.
class UmaskScope {
 public:
  // umask returns the mask it replaces, so this one call both sets the new mask and keeps the old
  // one.
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  // Runs on an early return as well, so an ASSERT that leaves the test midway does not pass its
  // mask on to the next test.
  ~UmaskScope() {
    umask(saved_);
  }

 private:
  mode_t saved_;
};

// Every entry below (and including) the working directory as
// "<mode> <kind> <path> <link>", sorted.
const std::string LIST_TREE = "find . -printf '%m %y %P %l\\n' | LC_ALL=C sort";

// Runs the same find command that the packed programs run on their own tree, so the two listings
// can be compared as plain text. The root goes in as $0 and not as part of the script, which
// spares it any shell quoting.
std::string describeTree(const std::string& root) {
  ProcessResult run = runProcess({.argv = {"/bin/sh", "-c", "cd \"$0\" && " + LIST_TREE, root}});
  // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// Status 1, stdout empty, and exactly the one expected line on stderr.
void expectOneLineFailure(const ProcessResult& run, const std::string& line,
                          const std::string& what) {
  EXPECT_EQ(run.exitCode, 1) << what;
  EXPECT_EQ(run.err, line + "\n") << what;
  EXPECT_EQ(run.out, "") << what;
}

FileRegion payloadSection(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  return findElfSection(fd.get(), path, PAYLOAD_SECTION_NAME);
}

// The tests build blobs record by record and run the extract command on them. A fixture object
// lives for one test, so tests start from a new scratch directory, while the cases inside one test
// share it and have to clear it themselves.
class ExtractTest : public ::testing::Test {
 protected:
  // A further call overwrites the same file, so a returned path stands for the stream of the
  // latest call.
  std::string blob(const std::string& stream) {
    writeFile(scratch / "blob", makeBlob(stream));
    return scratch / "blob";
  }

  ProcessResult extract(const std::string& file) {
    return runTool({"extract", file, target()});
  }

  std::string target() const {
    return scratch / "target";
  }
  // A sibling of the target where links in the payload point. Anything that escapes from the
  // target shows up here.
  std::string outside() const {
    return scratch / "outside";
  }

  ScratchDir scratch;
};

TEST_F(ExtractTest, WritesTheTreeThatTheLauncherUnpacks) {
#ifndef ZOLVAR_RUNTIME_BUILT
  GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
  // The program describes the tree it was unpacked into.
  writeFile(scratch / "app/bin/run",
            "#!/bin/sh\ncd \"$(dirname \"$0\")/..\" && " + LIST_TREE + "\n", 0755);
  writeFile(scratch / "app/lib/tool", "tool", 0700);
  writeFile(scratch / "app/share/data", "data", 0644);
  writeFile(scratch / "app/share/deep/er/file", "deep", 0600);
  writeFile(scratch / "app/empty", "", 0755);
  makeLink(scratch / "app/current", "share/data");
  makeLink(scratch / "app/share/absolute", "/nonexistent/target");
  makeDirectory(scratch / "tmp");
  std::string launcher = scratch / "launcher";
  ProcessOptions withTemp;
  withTemp.setEnvironment["TMPDIR"] = scratch / "tmp";
  // The process ID in the unpack path lets the launches below each unpack under their own umask,
  // instead of finding a tree made under an earlier one.
  ProcessResult packed = runTool({"pack", scratch / "app", "--program", "bin/run", "-o", launcher,
                                  "--spec", "{TEMP}/unpacked-{PID}", "--quiet"},
                                 withTemp);
  ASSERT_EQ(packed.exitCode, 0) << packed.err;

  for (mode_t mask : {022, 077, 027, 002}) {
    // Has to be in force before the launcher and the extract command start, since both inherit it
    // and their trees are compared mode by mode.
    UmaskScope scope(mask);
    ProcessOptions launch = withTemp;
    launch.argv = {launcher};
    ProcessResult launched = runProcess(launch);
    ASSERT_EQ(launched.exitCode, 0) << launched.err;
    // to_string writes the mask in decimal, so 022 gives extracted-18 and 077 gives extracted-63.
    // The second loop builds the names the same way to find these trees again.
    std::string extractedTo = scratch / "extracted-" + std::to_string(mask);
    ProcessResult extracted = runTool({"extract", launcher, extractedTo});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(extracted.out + extracted.err, "");
    // The launched program prints the listing of its own unpacked tree, so this compares what two
    // separate programs wrote.
    EXPECT_EQ(describeTree(extractedTo), launched.out) << "umask " << mask;
    // The listing holds modes, names and link targets but no content, so one file is compared by
    // its bytes too.
    EXPECT_EQ(readFile(extractedTo + "/bin/run"), readFile(scratch / "app/bin/run"));
  }
  // Not two empty listings: the launcher's rules show, others execute only
  // with group read.
  const std::pair<mode_t, std::vector<const char*>> expectations[] = {
      {022,
       {"700 d  \n", "745 f bin/run \n", "745 f lib/tool \n", "644 f share/data \n",
        "745 f empty \n", "777 l current share/data\n", "700 d share/deep/er \n"}},
      {077, {"700 d  \n", "700 f lib/tool \n", "600 f share/data \n"}},
      {027, {"741 f lib/tool \n", "640 f share/data \n"}},
  };
  // lib/tool went in as 700 and bin/run as 755, yet under 022 both list as 745. Under 027 the
  // group still reads, so others may execute and lib/tool lists as 741; under 077 the group loses
  // read and it lists as 700. Mask 002 has no row here and is checked against the launcher alone.
  for (const auto& [mask, lines] : expectations) {
    std::string listing = describeTree(scratch / "extracted-" + std::to_string(mask));
    for (const char* line : lines) {
      EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
    }
  }
}

TEST_F(ExtractTest, RefusesNamesThatWouldLeaveTheDirectory) {
  struct Case {
    const char* what;
    std::string stream;
    std::string line;  // $T stands for the target directory
  };
  const std::string victim = "/victim";
  // Stream offsets are those of a record's first byte. A file record takes its name with a
  // terminator, one byte of flags, eight of size and then the content, so an empty "run" fills 4 +
  // 1 + 8 = 13 bytes and the record after it starts at 13. Several streams begin with a link or a
  // plain file: extract does not insist on an executable first entry as verify does.
  const Case cases[] = {
      {"absolute name", fileRecord("/abs", "x", 1) + END,
       "entry /abs at stream offset 0: absolute name"},
      {".. component", fileRecord("run", "", 1) + fileRecord("a/../../x", "x") + END,
       "entry a/../../x at stream offset 13: a .. component leaves the directory"},
      {"into a link that an earlier record made",
       linkRecord("l", outside()) + fileRecord("l/x", "x") + END,
       "$T/l: refusing to write through a symbolic link"},
      {"onto a link that an earlier record made",
       linkRecord("f", outside() + victim) + fileRecord("f", "x") + END,
       "$T/f: refusing to write through a symbolic link"},
      {"into a link further down",
       fileRecord("a/b", "b") + linkRecord("a/l", outside()) + fileRecord("a/l/c/d", "d") + END,
       "$T/a/l: refusing to write through a symbolic link"},
      {"a link through a link", linkRecord("l", outside()) + linkRecord("l/m", "/x") + END,
       "$T/l: refusing to write through a symbolic link"},
      {"below a file", fileRecord("f", "x") + fileRecord("f/g", "y") + END,
       "$T/f: not a directory"},
      {"no file named", fileRecord("a/", "") + END, "entry a/ at stream offset 0: names no file"},
  };
  for (const Case& testCase : cases) {
    // remove_all deletes a link itself and not what it points to. Without a fresh target, a link
    // left by one case could cause the refusal that the next one expects.
    fs::remove_all(target());
    fs::remove_all(outside());
    writeFile(scratch / "outside/victim", "untouched");
    std::string file = blob(testCase.stream);
    std::string line = testCase.line;
    // A name refused for its own text is reported with the blob's path and a stream offset, while
    // a clash met in the file system is reported with the path in the target. The marker tells the
    // two apart: "$T/l: ..." becomes "zolvar: " and the target directory, followed by "/l: ...".
    if (line.rfind("$T", 0) == 0) {
      line = "zolvar: " + target() + line.substr(2);
    } else {
      line = "zolvar: " + file + ": " + line;
    }
    expectOneLineFailure(extract(file), line, testCase.what);
    // The listing shows a file added through a link, and the content check after it shows a write
    // onto the existing one. Neither would notice the other.
    EXPECT_EQ(listDirectory(outside()), std::vector<std::string>{"victim"}) << testCase.what;
    EXPECT_EQ(readFile(outside() + victim), "untouched") << testCase.what;
  }
}

TEST_F(ExtractTest, FollowsNoLinkThatWasInTheDirectoryBefore) {
  makeDirectory(scratch / "outside");
  // This link comes from no record, so remembering the links written during this run would not be
  // enough to refuse it; the directory itself has to be looked at.
  makeLink(scratch / "target/sub", outside());
  std::string file = blob(fileRecord("run", "", 1) + fileRecord("sub/x", "x") + END);
  expectOneLineFailure(extract(file),
                       "zolvar: " + target() + "/sub: refusing to write through a symbolic link",
                       "link in the target");
  EXPECT_EQ(listDirectory(outside()), std::vector<std::string>{});
}

TEST_F(ExtractTest, LaterRecordsReplaceEarlierOnesAsInTheLauncher) {
  // A file gives way to a later file ("a") and to a later link ("b"). The reverse, a file onto a
  // link, is refused, as the case "onto a link that an earlier record made" shows.
  std::string file = blob(fileRecord("a", "one", 1) + fileRecord("b", "b") +
                          fileRecord("a", "two") + linkRecord("b", "a") + END);
  ProcessResult run = extract(file);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readFile(target() + "/a"), "two");
  // read_symlink throws when the path is not a link, so this also fails if the earlier file "b" is
  // still in place.
  EXPECT_EQ(fs::read_symlink(target() + "/b"), "a");
}

TEST_F(ExtractTest, MakesTheDirectoryAndItsParentsEvenForAnEmptyPayload) {
  // With this mask a directory made with the usual 0777 would come out as 0755, so the 0700
  // expected below cannot be the mask's doing.
  UmaskScope scope(022);
  std::string deep = scratch / "new/parent/dir";
  ProcessResult run = runTool({"extract", blob(END), deep});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(listDirectory(deep), std::vector<std::string>{});
  for (const char* made : {"new", "new/parent", "new/parent/dir"}) {
    struct stat status;
    ASSERT_EQ(stat((scratch / made).c_str(), &status), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so a stray one of those
    // would fail the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
  }

  writeFile(scratch / "plain", "x");
  expectOneLineFailure(runTool({"extract", blob(END), scratch / "plain"}),
                       "zolvar: " + scratch / "plain" + ": not a directory", "file as target");
}

// Offsets of the block headers in a frame, by the frame format.
std::vector<size_t> blockOffsets(const std::string& frame) {
  // Offsets count from the start of the frame. In a blob the magic comes first, so callers add 3
  // to them.
  std::vector<size_t> offsets;
  // The header's length varies with the fields it holds, so the library is asked for it. The frame
  // has to be whole and well formed, as the walk below does not check for its end.
  size_t at = ZSTD_frameHeaderSize(frame.data(), frame.size());
  for (;;) {
    offsets.push_back(at);
    auto byte = [&](size_t i) {
      // Through unsigned char, because a plain char may be signed: a byte of 0x80 or more would
      // then widen with all its upper bits set and spoil the combined header.
      return static_cast<uint32_t>(static_cast<unsigned char>(frame[i]));
    };
    uint32_t header = byte(at) | (byte(at + 1) << 8) | (byte(at + 2) << 16);
    uint32_t type = (header >> 1) & 3;
    // A block header is three bytes, little endian: bit 0 marks the last block, bits 1 and 2 give
    // the type and the rest is the size. Type 1 repeats one byte, so its size is the decoded
    // length and a single byte is stored. A raw block of 128 KiB that is not the last has the
    // header 0x100000, and the walk moves on by 3 + 131072.
    at += 3 + (type == 1 ? 1 : header >> 3);
    if (header & 1) return offsets;
  }
}

std::string noise(size_t size) {
  std::string bytes;
  // A fixed nonzero seed gives the same bytes on each call, so a test can call noise again for the
  // content it expects. The shifts and xors would turn a state of zero into zero for good.
  uint64_t state = 88172645463325252ull;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes += static_cast<char>(state);
  }
  return bytes;
}

class VerifyTest : public ::testing::Test {
 protected:
  ProcessResult verify(const std::string& bytes) {
    writeFile(file(), bytes);
    return runTool({"verify", file()});
  }
  std::string file() const {
    return scratch / "input";
  }

  ScratchDir scratch;
};

TEST_F(VerifyTest, SummarisesASoundBlobOrLauncherInOneLine) {
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "app/share/data", std::string(5000, 'd'));
  makeLink(scratch / "app/link", "share/data");
  packBlob(scratch / "app", "run", scratch / "blob");
  std::string blob = readFile(scratch / "blob");
  // run (4+1+8+10), link (5+1+11), share/data (11+1+8+5000), end marker
  const uint64_t streamBytes = 23 + 17 + 5020 + 1;
  // The 11 bytes taken off are the magic (3) and the trailer (8); what lies between them counts as
  // compressed. The stream comes to 5061 bytes.
  const std::string summary = ": ok, 3 entries, " + std::to_string(streamBytes) +
                              " bytes in stream, " + std::to_string(blob.size() - 11) +
                              " bytes compressed\n";
  ProcessResult run = verify(blob);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, file() + summary);
  EXPECT_EQ(run.err, "");

#ifdef ZOLVAR_RUNTIME_BUILT
  std::string launcher = scratch / "launcher";
  ProcessResult packed = runTool({"pack", scratch / "app", "--program", "run", "-o", launcher});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  ProcessResult checked = runTool({"verify", launcher});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  // The same summary as for the blob, although the launcher file also holds the runtime: only the
  // payload is counted.
  EXPECT_EQ(checked.out, launcher + summary);
#endif
}

TEST_F(VerifyTest, NamesTheFirstProblemWithItsOffset) {
  const std::string sound = fileRecord("run", "#!", 1) + END;
  const std::string good = makeBlob(sound);
  // The trailer holds the offset at which it starts itself, so this is both where the frames end
  // and the value that a sound trailer has.
  const uint64_t frameEnd = good.size() - PAYLOAD_TRAILER_SIZE;
  std::string badMagic = good;
  badMagic[1] = 'X';
  std::string wrongTrailer = makeBlob(sound, {.trailerValue = frameEnd + 1});

  const std::string stream = fileRecord("run", noise(300 << 10), 1) + END;
  // Several blocks with a checksum: 300 KiB that do not compress become
  // three raw blocks of at most 128 KiB.
  const std::string frame = compressFrame(stream, {.level = 1, .checksum = true});
  std::vector<size_t> blocks = blockOffsets(frame);
  // Fatal, because the damage below is placed by blocks[1], the middle block. It has whole blocks
  // on either side, so the reported offset must be that of the block and not of the frame.
  ASSERT_EQ(blocks.size(), 3u);
  const std::string big = blobFromFrame(frame);
  std::string reservedType = big;
  // Sets both type bits, which makes type 3, the reserved one, whatever the type was before.
  reservedType[3 + blocks[1]] |= 0x06;
  std::string oversizedBlock = big;
  // The third header byte is the top of the size. With 0xff there the size is at least 0xff0000 >>
  // 3 = 2088960, far over the limit of 131072.
  oversizedBlock[3 + blocks[1] + 2] = '\xff';
  std::string flippedContent = big;
  // Lands in the stored bytes of a raw block, past its three header bytes. The frame still parses
  // to its end and only the checksum in its last four bytes disagrees, so that is the offset
  // expected.
  flippedContent[3 + blocks[1] + 1000] ^= 0x01;

  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;
  };
  // Offsets are of two kinds. Stream offsets count decoded bytes: "run" with two bytes of content
  // ends at 4 + 1 + 8 + 2 = 15, where the end marker is missed. Compressed offsets count bytes of
  // the file, so a cut frame is reported at the file's own length.
  const Case cases[] = {
      {"bad magic", badMagic, "bad magic at offset 0: neither a launcher nor a payload blob"},
      {"stream cut", makeBlob(fileRecord("run", "#!", 1)), "stream cut at stream offset 15"},
      {"name over 1023 bytes",
       makeBlob(fileRecord("run", "", 1) + fileRecord(std::string(1024, 'n'), "") + END),
       "entry name longer than 1023 bytes at stream offset 13"},
      {"first entry not executable", makeBlob(fileRecord("a", "") + END),
       "first entry a at stream offset 0 is not an executable regular file, so it cannot be "
       "started"},
      {"first entry a link", makeBlob(linkRecord("l", "t") + END),
       "first entry l at stream offset 0 is not an executable regular file, so it cannot be "
       "started"},
      {".. component", makeBlob(fileRecord("run", "", 1) + fileRecord("x/../y", "") + END),
       "entry name x/../y at stream offset 13 has a .. component"},
      {"frame cut", good.substr(0, frameEnd - 2),
       "frame cut at compressed offset " + std::to_string(frameEnd - 2)},
      {"trailer missing", good.substr(0, frameEnd),
       "trailer missing at compressed offset " + std::to_string(frameEnd)},
      {"wrong trailer", wrongTrailer,
       "trailer at compressed offset " + std::to_string(frameEnd) + " holds " +
           std::to_string(frameEnd + 1) + ", expected " + std::to_string(frameEnd)},
      {"bytes after the trailer", good + "xyz",
       "3 bytes after the trailer at compressed offset " + std::to_string(good.size())},
      {"reserved block type", reservedType,
       "damaged frame at compressed offset " + std::to_string(3 + blocks[1]) +
           ": Data corruption detected"},
      {"block over 128 KiB", oversizedBlock,
       "damaged frame at compressed offset " + std::to_string(3 + blocks[1]) +
           ": Data corruption detected"},
      {"content that no longer matches the checksum", flippedContent,
       "damaged frame at compressed offset " + std::to_string(3 + frame.size() - 4) +
           ": Restored data doesn't match checksum"},
  };
  for (const Case& testCase : cases) {
    expectOneLineFailure(verify(testCase.bytes), "zolvar: " + file() + ": " + testCase.problem,
                         testCase.what);
  }
  // The control for the damaged copies: without it, their failures could come from the way the
  // frame was built.
  EXPECT_EQ(verify(big).exitCode, 0) << "the undamaged frame";
}

TEST_F(VerifyTest, OffsetsInALauncherCountBytesOfTheFile) {
#ifndef ZOLVAR_RUNTIME_BUILT
  GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  std::string launcher = scratch / "launcher";
  ProcessResult packed =
      runTool({"pack", scratch / "app", "--program", "run", "-o", launcher, "--quiet"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  FileRegion section = payloadSection(launcher);
  std::string bytes = readFile(launcher);
  // An offset in the file, whereas the trailer's value counts from the start of the payload. For a
  // section of 1008 bytes at 4096 the trailer lies at 5096 and holds 1000.
  uint64_t trailerAt = section.offset + section.size - PAYLOAD_TRAILER_SIZE;
  // The trailer is little endian, so its first byte is the lowest and flipping bit 0 changes the
  // value by one: 1000 would read as 1001.
  bytes[trailerAt] ^= 0x01;
  uint64_t expected = section.size - PAYLOAD_TRAILER_SIZE;
  expectOneLineFailure(verify(bytes),
                       "zolvar: " + file() + ": trailer at compressed offset " +
                           std::to_string(trailerAt) + " holds " + std::to_string(expected ^ 1) +
                           ", expected " + std::to_string(expected),
                       "trailer in a launcher");
}

// Payloads that are not one frame: the launcher's decoder reads any run of
// zstd frames and skippable frames as one stream, and so do the commands.
class FrameSequenceTest : public ::testing::Test {
 protected:
  // The program describes the tree it was unpacked into.
  const std::string program = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && " + LIST_TREE + "\n";
  // Members are initialised in the order they are declared, so program has to stay above this one,
  // and the listing and the cut positions that use the stream's size below it.
  const std::string stream = fileRecord("run", program, 1) +
                             fileRecord("data/noise", noise(200000)) +
                             linkRecord("current", "data/noise") + END;
  const std::string listing = "x\t" + std::to_string(program.size()) +
                              "\trun\n-\t200000\tdata/noise\nl\t10\tcurrent -> data/noise\n";
  // Where a frame boundary cuts a name, a size, a content, or falls
  // between records.
  const size_t inName = program.size() + 17;
  // The first record takes 13 bytes besides the program, so the second starts at program.size() +
  // 13. Its name and terminator fill 11 bytes and the flags one, which puts the size field at +
  // 25: this cut falls two bytes into it, and inName four bytes into the name.
  const size_t inSize = program.size() + 27;
  const size_t inContent = 100000;
  const size_t beforeLink = stream.size() - 20;

  // The end is exclusive, so part(0, n) and part(n, stream.size()) join to the whole stream
  // without a gap or an overlap.
  std::string part(size_t from, size_t to) const {
    return stream.substr(from, to - from);
  }

  ProcessResult run(const std::string& command, const std::string& bytes) {
    writeFile(scratch / "input", bytes);
    if (command == "extract") return runTool({"extract", scratch / "input", target()});
    return runTool({command, scratch / "input"});
  }

  std::string target() const {
    return scratch / "target";
  }

  ScratchDir scratch;
};

TEST_F(FrameSequenceTest, ListVerifyAndExtractReadEveryFrameInOrder) {
  struct Case {
    const char* what;
    std::string frames;
  };
  // The empty frame decodes to nothing, which a reader must not take for the end of the stream.
  // Skippable frames add no stream bytes either, wherever they stand.
  const Case cases[] = {
      {"two frames",
       compressFrame(part(0, inContent)) + compressFrame(part(inContent, stream.size()))},
      {"four frames, one of them empty",
       compressFrame(part(0, inName)) + compressFrame(part(inName, inSize)) + compressFrame("") +
           compressFrame(part(inSize, stream.size()))},
      {"skippable frames before, between and after",
       skippableFrame("index") + compressFrame(part(0, beforeLink)) + skippableFrame("") +
           compressFrame(part(beforeLink, stream.size())) + skippableFrame(std::string(300, 'i'))},
  };
  for (const Case& testCase : cases) {
    const std::string blob = blobFromFrame(testCase.frames);
    ProcessResult listed = run("list", blob);
    EXPECT_EQ(listed.exitCode, 0) << testCase.what << ": " << listed.err;
    EXPECT_EQ(listed.out, listing) << testCase.what;

    ProcessResult verified = run("verify", blob);
    EXPECT_EQ(verified.exitCode, 0) << testCase.what << ": " << verified.err;
    // Skippable frames count among the compressed bytes, although they leave the stream's length
    // as it was.
    EXPECT_EQ(verified.out, scratch / "input" + ": ok, 3 entries, " +
                                std::to_string(stream.size()) + " bytes in stream, " +
                                std::to_string(testCase.frames.size()) + " bytes compressed\n")
        << testCase.what;

    // Files left by the case before would otherwise satisfy the checks even if this extraction
    // wrote nothing.
    fs::remove_all(target());
    ProcessResult extracted = run("extract", blob);
    EXPECT_EQ(extracted.exitCode, 0) << testCase.what << ": " << extracted.err;
    EXPECT_EQ(readFile(target() + "/data/noise"), noise(200000)) << testCase.what;
    EXPECT_EQ(fs::read_symlink(target() + "/current"), "data/noise") << testCase.what;
  }
}

TEST_F(FrameSequenceTest, ProblemsInALaterFrameCarryTheirOwnOffsets) {
  const std::string first = compressFrame(part(0, inContent));
  const std::string second = compressFrame(part(inContent, stream.size()));
  const size_t secondAt = PAYLOAD_MAGIC_SIZE + first.size();
  const size_t framesEnd = secondAt + second.size();
  std::string reservedBit = second;
  // Byte 4 follows the frame's four magic bytes and describes its header; bit 3 of it is reserved
  // and has to be zero. The first frame stays intact, so the error must carry the second frame's
  // offset.
  reservedBit[4] ^= 0x08;
  // A skippable frame has eight bytes of header, so "index" makes 13 and the cut at 10 leaves two
  // of its five content bytes. No trailer follows: the error is expected at the very end of the
  // input.
  const std::string cutSkippable = "QOV" + first + skippableFrame("index").substr(0, 10);
  struct Case {
    const char* what;
    std::string command;
    std::string bytes;
    std::string problem;
  };
  // In the last case the skippable frame "x" takes 8 + 1 = 9 bytes. It lies before the trailer, so
  // both the trailer's place and the value it should hold move on by 9.
  const Case cases[] = {
      {"reserved bit in the second frame's header", "list", blobFromFrame(first + reservedBit),
       "damaged frame at compressed offset " + std::to_string(secondAt) + ": "},
      {"skippable frame cut short", "list", cutSkippable,
       "frame cut at compressed offset " + std::to_string(cutSkippable.size())},
      {"stream cut in the last frame", "verify",
       blobFromFrame(first + compressFrame(part(inContent, stream.size() - 1))),
       "stream cut at stream offset " + std::to_string(stream.size() - 1)},
      {"wrong trailer after a skippable frame", "verify",
       blobFromFrame(first + second + skippableFrame("x"), 1),
       "trailer at compressed offset " + std::to_string(framesEnd + 9) + " holds 1, expected " +
           std::to_string(framesEnd + 9)},
  };
  for (const Case& testCase : cases) {
    ProcessResult result = run(testCase.command, testCase.bytes);
    EXPECT_EQ(result.exitCode, 1) << testCase.what;
    // Only the beginning is compared, which leaves the wording that follows the offset of a
    // damaged frame open.
    EXPECT_EQ(result.err.rfind("zolvar: " + scratch / "input" + ": " + testCase.problem, 0), 0u)
        << testCase.what << ": " << result.err;
  }
}

TEST_F(FrameSequenceTest, TheLauncherUnpacksWhatExtractWrites) {
#ifndef ZOLVAR_RUNTIME_BUILT
  GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
  const std::string blob =
      blobFromFrame(skippableFrame("index") + compressFrame(part(0, inContent)) +
                    compressFrame(part(inContent, stream.size())));
  writeFile(scratch / "blob", blob);
  makeDirectory(scratch / "tmp");
  ProcessOptions withTemp;
  withTemp.setEnvironment["TMPDIR"] = scratch / "tmp";
  ProcessResult linked = runTool(
      {"link", scratch / "blob", "-o", scratch / "launcher", "--spec", "{TEMP}/unpacked-{PID}"},
      withTemp);
  ASSERT_EQ(linked.exitCode, 0) << linked.err;
  withTemp.argv = {scratch / "launcher"};
  ProcessResult launched = runProcess(withTemp);
  ASSERT_EQ(launched.exitCode, 0) << launched.err;
  ProcessResult extracted = run("extract", blob);
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(describeTree(target()), launched.out);
  // Two listings could also agree by both being empty, so one line that has to be there is looked
  // for.
  EXPECT_NE(launched.out.find(" l current data/noise\n"), std::string::npos) << launched.out;
}

TEST(Help, EveryCommandHasUsageOptionsAndAnExample) {
  ProcessResult overview = runTool({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_EQ(overview.out.rfind("usage: zolvar COMMAND", 0), 0u) << overview.out;
  for (const char* command : {"pack", "link", "list", "extract", "verify", "check-spec", "cache"}) {
    // The newline and indent before the name and the space after it pin the match to the command's
    // own line, not to a mention of the word elsewhere.
    EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    ProcessResult help = runTool({command, "--help"});
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_EQ(help.err, "") << command;
    EXPECT_EQ(help.out.rfind(std::string("usage: zolvar ") + command + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find(std::string("\nexample:\n  zolvar ") + command + " "),
              std::string::npos)
        << help.out;
    // Asked for anywhere in an otherwise wrong command line.
    EXPECT_EQ(runTool({command, "--frob", "-h"}).out, help.out) << command;
    EXPECT_EQ(runTool({"help", command}).out, help.out) << command;
  }
  ProcessResult version = runTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "zolvar " ZOLVAR_EXPECTED_VERSION "\n");
  EXPECT_EQ(runTool({"-V"}).out, version.out);
  // Status 2 is for a command line that is wrong in itself. The operand "--help" below is well
  // formed but cannot be read as a payload, which gives status 1.
  EXPECT_EQ(runTool({"help", "nope"}).exitCode, 2);
  // After "--" it is an operand.
  EXPECT_EQ(runTool({"list", "--", "--help"}).exitCode, 1);
}

TEST(PackOutput, QuietPrintsNothingAndProgressCanBeForcedOntoAPipe) {
#ifndef ZOLVAR_RUNTIME_BUILT
  GTEST_SKIP() << "the launcher runtime is not part of this build";
#endif
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "app/data", noise(100000));
  std::vector<std::string> pack = {"pack", scratch / "app",     "--program", "run",
                                   "-o",   scratch / "launcher"};

  std::vector<std::string> quiet = pack;
  quiet.push_back("--quiet");
  ProcessResult silent = runTool(quiet);
  EXPECT_EQ(silent.exitCode, 0) << silent.err;
  EXPECT_EQ(silent.out + silent.err, "");
  EXPECT_TRUE(pathExists(scratch / "launcher"));

  std::vector<std::string> forced = pack;
  forced.push_back("--progress");
  // The output goes to pipes, where --progress has to be given for the line to appear. The two
  // contents make 100010 bytes and the whole stream 100038; both round to 97.7 KiB, so the summary
  // and the progress line show the same figure.
  ProcessResult shown = runTool(forced);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  // In the units of the progress line.
  EXPECT_EQ(shown.out.rfind("packed 2 entries, 97.7 KiB into ", 0), 0u) << shown.out;
  // Redrawn in place, wiped before the summary.
  const std::string start = "\rzolvar: packing ";
  const std::string wipe = "\r\033[K";
  EXPECT_EQ(shown.err.rfind(start, 0), 0u) << shown.err;
  // The stream is the 100000 bytes of data with the records around them.
  EXPECT_NE(shown.err.find(" of 97.7 KiB ("), std::string::npos) << shown.err;
  // Erasing to the end of the line after the rate keeps a shorter redraw from leaving the tail of
  // a longer one on the screen.
  EXPECT_NE(shown.err.find("B/s\033[K"), std::string::npos) << shown.err;
  // Fatal, because with shorter output the subtraction below would wrap around and substr would
  // throw.
  ASSERT_GE(shown.err.size(), wipe.size());
  EXPECT_EQ(shown.err.substr(shown.err.size() - wipe.size()), wipe);
  // A newline would end the line being redrawn, and the next carriage return could no longer reach
  // it.
  EXPECT_EQ(shown.err.find('\n'), std::string::npos) << shown.err;

  quiet.push_back("--progress");
  EXPECT_EQ(runTool(quiet).err, "") << "--quiet wins";
}

}  // namespace
}  // namespace zolvar::test

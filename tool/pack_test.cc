#include "tool/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <string>
#include <vector>

#include "format/payload_format.h"
#include "tool/payload_writer.h"
#include "tool/test_support.h"
#include "tool/tool_error.h"

namespace {

std::vector<std::string> namesOf(const PackPlan& plan) {
  std::vector<std::string> names;
  for (const PackEntry& entry : plan.entries) names.push_back(entry.name);
  return names;
}

std::string errorOf(const std::string& dir, const std::string& program) {
  try {
    planPack(dir, program);
  } catch (const ToolError& error) {
    return error.what();
  }
  return "no error";
}

// The frame's decompressed content, decoded in pieces as a launcher would.
std::string decodeFrame(const std::string& frame) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  std::string content;
  std::string piece(ZSTD_DStreamOutSize(), '\0');
  size_t result = 1;
  while (result != 0) {
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) break;
    content.append(piece.data(), output.pos);
    if (output.pos == 0 && input.pos == input.size) break;
  }
  ZSTD_freeDCtx(context);
  EXPECT_EQ(result, 0u) << "frame did not decode to its end";
  return content;
}

struct SplitBlob {
  std::string magic;
  std::string frame;
  uint64_t trailer;
};

SplitBlob splitBlob(const std::string& blob) {
  EXPECT_GE(blob.size(), 11u);
  SplitBlob parts;
  parts.magic = blob.substr(0, 3);
  parts.frame = blob.substr(3, blob.size() - 11);
  parts.trailer =
      readLittleEndian64(reinterpret_cast<const unsigned char*>(blob.data() + blob.size() - 8));
  return parts;
}

TEST(PackOrder, ProgramFirstThenByParentDirectoryThenNameInByteOrder) {
  ScratchDir tree;
  tree.writeFile("bin/run", "#!/bin/sh\n", 0755);
  // Byte order puts upper case and '_' before lower case, and "a-b" before
  // "a/b" ('-' sorts before '/'); a locale-aware sort would not.
  for (const char* name : {"b.txt", "alpha", "_x", "Zeta", "a/x", "a-b/y", "a/b/z", "B/q",
                           "bin/tool", "a/b/Z", "a/ab"}) {
    tree.writeFile(name, name);
  }
  tree.makeLink("lib", "a");
  tree.makeLink("abs", "/nowhere/at/all");
  tree.makeDirectory("empty");
  tree.makeDirectory("a/b/none/deeper");

  PackPlan plan = planPack(tree.path(), "bin/run");
  std::vector<std::string> expected = {"bin/run", "Zeta",  "_x",    "abs",     "alpha",
                                       "b.txt",   "lib",   "B/q",   "a/ab",    "a/x",
                                       "a-b/y",   "a/b/Z", "a/b/z", "bin/tool"};
  EXPECT_EQ(namesOf(plan), expected);
  EXPECT_EQ(plan.warnings,
            (std::vector<std::string>{
                "warning: " + tree.path() + "/a/b/none/deeper: empty directory is not stored",
                "warning: " + tree.path() + "/empty: empty directory is not stored",
            }));
}

TEST(PackOrder, KindsFlagsAndLinkTargetsComeFromLstat) {
  ScratchDir tree;
  tree.writeFile("run", "x", 0700);
  tree.writeFile("plain", "p", 0644);
  tree.writeFile("groupexec", "g", 0654);  // only the owner's bit counts
  tree.writeFile("ownerexec", "o", 0744);
  tree.writeFile("real/inside", "i");
  tree.makeLink("dirlink", "real");
  tree.makeLink("dangling", "../../outside/./x//y");

  PackPlan plan = planPack(tree.path(), "run");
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

TEST(PackProgram, ProgramPathIsNormalizedToTheStoredName) {
  ScratchDir tree;
  tree.writeFile("bin/run", "x", 0755);
  tree.writeFile("a", "a");
  for (const char* program : {"bin/run", "./bin//run", "bin/./run/", ".//bin/run"}) {
    PackPlan plan = planPack(tree.path() + "/", program);
    EXPECT_EQ(namesOf(plan), (std::vector<std::string>{"bin/run", "a"})) << program;
  }
}

TEST(PackProgram, ProgramBelowADirectoryLinkIsRejected) {
  ScratchDir tree;
  tree.writeFile("real/run", "x", 0755);
  tree.makeLink("linked", "real");
  EXPECT_NE(errorOf(tree.path(), "linked/run").find("below a symbolic link"), std::string::npos);
}

TEST(PackLimits, NamesAndLinkTargetsUpTo1023BytesAreStoredAndLongerOnesRejected) {
  // 4 directory levels of 250 bytes, then a leaf making the name 1023 bytes.
  std::string directories;
  for (int level = 0; level < 4; ++level) directories += std::string(250, 'd' + level) + "/";
  std::string longest = directories + std::string(ENTRY_STRING_MAX - directories.size(), 'f');
  ASSERT_EQ(longest.size(), ENTRY_STRING_MAX);
  {
    ScratchDir tree;
    tree.writeFile("run", "x", 0755);
    tree.writeFile(longest, "content");
    tree.makeLink("link", std::string(ENTRY_STRING_MAX, 't'));
    PackPlan plan = planPack(tree.path(), "run");
    EXPECT_EQ(namesOf(plan), (std::vector<std::string>{"run", "link", longest}));
  }
  {
    ScratchDir tree;
    tree.writeFile("run", "x", 0755);
    tree.writeFile(longest + "g", "content");
    std::string error = errorOf(tree.path(), "run");
    EXPECT_EQ(error, tree.path() + "/" + longest + "g: name longer than 1023 bytes");
  }
  {
    ScratchDir tree;
    tree.writeFile("run", "x", 0755);
    tree.makeLink("link", std::string(ENTRY_STRING_MAX + 1, 't'));
    EXPECT_EQ(errorOf(tree.path(), "run"),
              tree.path() + "/link: link target longer than 1023 bytes");
  }
}

TEST(PayloadBlob, HoldsMagicOneChecksummedFrameOfTheEntryStreamAndTheTrailer) {
  ScratchDir tree;
  tree.writeFile("app/run", "#!x", 0755);
  tree.writeFile("app/a.txt", "A");
  tree.makeLink("app/link", "a.txt");
  tree.writeFile("app/sub/b", "", 0700);
  tree.writeFile("app/sub/c", "cc");
  std::string blobPath = tree.at("blob");
  packBlob(tree.at("app"), "run", blobPath);

  SplitBlob blob = splitBlob(readWholeFile(blobPath));
  EXPECT_EQ(blob.magic, "QOV");
  EXPECT_EQ(blob.trailer, 3 + blob.frame.size());
  EXPECT_EQ(ZSTD_findFrameCompressedSize(blob.frame.data(), blob.frame.size()), blob.frame.size());
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, blob.frame.data(), blob.frame.size()), 0u);
  EXPECT_EQ(header.checksumFlag, 1u);
  EXPECT_EQ(header.dictID, 0u);
  EXPECT_LE(header.windowSize, 1ull << 23);

  std::string expected = fileRecord("run", ENTRY_FLAG_EXECUTABLE, "#!x") +
                         fileRecord("a.txt", 0, "A") + linkRecord("link", "a.txt") +
                         fileRecord("sub/b", ENTRY_FLAG_EXECUTABLE, "") +
                         fileRecord("sub/c", 0, "cc") + std::string(1, '\0');
  EXPECT_EQ(decodeFrame(blob.frame), expected);
}

TEST(PayloadBlob, FrameWindowFollowsTheWindowLog) {
  ScratchDir tree;
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 7919) % 251);
  tree.writeFile("app/run", content, 0755);
  for (int windowLog : {10, 17, 27}) {
    std::string blobPath = tree.at("blob");
    packBlob(tree.at("app"), "run", blobPath, CompressionSettings{3, windowLog});
    SplitBlob blob = splitBlob(readWholeFile(blobPath));
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, blob.frame.data(), blob.frame.size()), 0u);
    EXPECT_LE(header.windowSize, 1ull << windowLog) << windowLog;
    EXPECT_EQ(decodeFrame(blob.frame), fileRecord("run", ENTRY_FLAG_EXECUTABLE, content) + '\0');
  }
}

TEST(PayloadBlob, SettingsOutsideTheLauncherOrZstdRangeAreRejected) {
  for (CompressionSettings settings : {CompressionSettings{19, 28}, CompressionSettings{19, 9},
                                       CompressionSettings{ZSTD_maxCLevel() + 1, 23},
                                       CompressionSettings{ZSTD_minCLevel() - 1, 23}}) {
    EXPECT_THROW(checkCompressionSettings(settings), ToolError)
        << settings.level << " " << settings.windowLog;
  }
  for (CompressionSettings settings :
       {CompressionSettings{ZSTD_maxCLevel(), 27}, CompressionSettings{ZSTD_minCLevel(), 10},
        CompressionSettings{0, 23}}) {
    EXPECT_NO_THROW(checkCompressionSettings(settings));
  }
}

void setTimes(const std::string& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// Large enough to span several compression jobs at window log 10, so that
// the worker threads really split the work.
std::string jobSpanningContent() {
  std::string content;
  unsigned state = 12345;
  while (content.size() < (5u << 20)) {
    state = state * 1103515245 + 12345;
    content += "line " + std::to_string(state % 1000) + "\n";
  }
  return content;
}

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
    forward.writeFile("app/" + std::string(file.name), file.content, file.mode);
  forward.makeLink("app/x/l", "../m");
  ScratchDir backward;
  backward.makeLink("app/x/l", "../m");
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    backward.writeFile("app/" + std::string(it->name), it->content, it->mode);
  }
  setTimes(backward.at("app/m"), 1000);
  setTimes(backward.at("app/x/l"), 2000);

  for (CompressionSettings settings : {CompressionSettings{3, 23}, CompressionSettings{3, 10}}) {
    packBlob(forward.at("app"), "run", forward.at("first"), settings);
    setTimes(forward.at("app/run"), 3000);
    setTimes(forward.at("app/x"), 4000);
    packBlob(forward.at("app"), "run", forward.at("second"), settings);
    packBlob(backward.at("app"), "run", backward.at("blob"), settings);
    std::string first = readWholeFile(forward.at("first"));
    EXPECT_EQ(first, readWholeFile(forward.at("second"))) << settings.windowLog;
    EXPECT_EQ(first, readWholeFile(backward.at("blob"))) << settings.windowLog;
  }
}

}  // namespace

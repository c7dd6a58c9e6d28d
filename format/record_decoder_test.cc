/*
 * Checks that the record decoder gives the same events and stream positions however its input is
 * cut. fileRecord(), linkRecord() and END build streams, decodeInPieces() feeds them to one
 * decoder piece by piece, and EventLog turns the events into text that is compared with each
 * StreamCase. Separate tests cover a failure that must persist and a decoder resumed in the middle
 * of a file's content.
 */
#include "format/record_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Name, NUL, flags byte, 8-byte little-endian size, then content: "bin/run" with 10 bytes of
// content takes 7 + 1 + 1 + 8 + 10 = 27.
std::string fileRecord(const std::string& name, unsigned char flags, const std::string& content) {
  std::string record = name + '\0' + static_cast<char>(flags);
  unsigned char size[8];
  storeLittleEndian64(size, content.size());
  record.append(reinterpret_cast<const char*>(size), sizeof size);
  return record + content;
}

// A link carries no size field; its target runs to a NUL, and the decoder reports the target's
// length as the size.
std::string linkRecord(const std::string& name, const std::string& target) {
  return name + '\0' + static_cast<char>(ENTRY_FLAG_SYMLINK) + target + '\0';
}

// An empty name, which ends the stream. Built by count, because the literal "\0" would convert to
// an empty string.
const std::string END(1, '\0');

// The events of a stream as text, one per line, with the decoder's
// positions, so that a test compares what every way of feeding it gives.
// Content pieces are joined into one line per file.
struct EventLog {
  std::string text;
  std::string content;
  uint64_t contentBase = 0;  // the offset of content's first byte in its file
  // Set by a failure, not by StreamEnd: bytes after the end marker must still be fed to show their
  // error. Since Failed repeats on every call, this is what stops the feeding loop.
  bool ended = false;

  void take(RecordEvent event, const RecordDecoder& d) {
    switch (event) {
      case RecordEvent::File:
        text += "file " + std::string(d.name) + " flags " + std::to_string(d.flags) + " size " +
                std::to_string(d.size) + " at " + std::to_string(d.recordStart) + "\n";
        content.clear();
        contentBase = 0;
        break;
      case RecordEvent::Content:
        // A piece is never empty, so empty content means this is the file's first. Its offset is 0
        // after a File event, but not when decoding resumed inside the content.
        if (content.empty()) contentBase = d.contentOffset;
        EXPECT_EQ(d.contentOffset, contentBase + content.size());
        content.append(reinterpret_cast<const char*>(d.content), d.contentSize);
        break;
      case RecordEvent::FileEnd:
        text += "content \"" + content + "\" end " + std::to_string(d.position) + "\n";
        break;
      case RecordEvent::Link:
        text += "link " + std::string(d.name) + " -> \"" + d.target + "\" size " +
                std::to_string(d.size) + " at " + std::to_string(d.recordStart) + "\n";
        break;
      case RecordEvent::StreamEnd:
        text += "end at " + std::to_string(d.position) + "\n";
        break;
      case RecordEvent::Failed:
        text += "failed " + std::to_string(static_cast<int>(d.error)) + " at " +
                std::to_string(d.errorPosition) + "\n";
        ended = true;
        break;
      case RecordEvent::More:
        break;
    }
  }
};

// Feeds `stream` in pieces that end at each of `cuts` and at its end.
std::string decodeInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
  RecordDecoder decoder;
  startRecordDecoder(&decoder, 0);
  EventLog log;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(stream.data()) + from;
    // Cuts must ascend and not pass the stream's end, or this subtraction wraps. Equal neighbours
    // are fine and feed an empty piece.
    size_t size = end - from;
    while (!log.ended) {
      RecordEvent event = nextRecordEvent(&decoder, &bytes, &size);
      if (event == RecordEvent::More) break;
      log.take(event, decoder);
    }
    // More promises that the whole piece was taken; leftover bytes would be lost when the next one
    // starts.
    EXPECT_TRUE(log.ended || size == 0);
    from = end;
  }
  return log.text;
}

struct StreamCase {
  // Also the test's name suffix, so it must be unique and hold only characters GoogleTest accepts
  // there.
  const char* name;
  std::string stream;
  std::string events;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of StreamCase.
void PrintTo(const StreamCase& row, std::ostream* out) {
  *out << row.name;
}

const std::string LONGEST(ENTRY_STRING_MAX, 'n');
// One byte over the limit fails whether or not the NUL has arrived yet, and the error position is
// the string's start, so every cut logs the same failure.
const std::string TOO_LONG(ENTRY_STRING_MAX + 1, 'n');

// Positions follow from record lengths. In TargetTooLong the file takes 1 + 1 + 1 + 8 + 1 = 12
// bytes, and the target starts after the link's name, NUL and flags, at 12 + 3 = 15.
std::vector<StreamCase> streamCases() {
  return {
      {"OnlyTheEndMarker", END, "end at 1\n"},
      {"FileLinkAndEmptyFile",
       fileRecord("bin/run", ENTRY_FLAG_EXECUTABLE, "#!/bin/sh\n") + linkRecord("l", "bin/run") +
           fileRecord("empty", 0, "") + END,
       "file bin/run flags 1 size 10 at 0\n"
       "content \"#!/bin/sh\n\" end 27\n"
       "link l -> \"bin/run\" size 7 at 27\n"
       "file empty flags 0 size 0 at 38\n"
       "content \"\" end 53\n"
       "end at 54\n"},
      {"LinkWithEmptyTargetIsGivenAsIs", linkRecord("l", "") + END,
       "link l -> \"\" size 0 at 0\nend at 5\n"},
      {"NameAndTargetOfTheLongestLength", linkRecord(LONGEST, LONGEST) + END,
       "link " + LONGEST + " -> \"" + LONGEST + "\" size 1023 at 0\nend at 2050\n"},
      {"NameTooLong", TOO_LONG + '\0' + END, "failed 1 at 0\n"},
      {"TargetTooLong", fileRecord("a", 0, "x") + linkRecord("l", TOO_LONG) + END,
       "file a flags 0 size 1 at 0\ncontent \"x\" end 12\nfailed 2 at 15\n"},
      {"BytesAfterTheEndMarker", END + "x", "end at 1\nfailed 3 at 1\n"},
      {"ContentHoldingNulsAndRecordBytes", fileRecord("f", 0, std::string("\0\0l\0\2", 5)) + END,
       "file f flags 0 size 5 at 0\ncontent \"" + std::string("\0\0l\0\2", 5) +
           "\" end 16\nend at 17\n"},
  };
}

class RecordDecoderTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RecordDecoderTest, GivesTheSameRecordsHoweverTheStreamIsCut) {
  const StreamCase& row = GetParam();
  EXPECT_EQ(decodeInPieces(row.stream, {}), row.events);
  // Includes 0 and the full length, so an empty piece is also fed before the first byte and after
  // the last.
  for (size_t cut = 0; cut <= row.stream.size(); ++cut) {
    EXPECT_EQ(decodeInPieces(row.stream, {cut}), row.events) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < row.stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(decodeInPieces(row.stream, everyByte), row.events) << "byte by byte";
}

// A stream that stops early has given the events of what it holds and
// waits for more: never an event for a record whose head is cut.
TEST_P(RecordDecoderTest, AStreamCutShortGivesOnlyWhatItHolds) {
  const StreamCase& row = GetParam();
  for (size_t length = 0; length < row.stream.size(); ++length) {
    std::string events = decodeInPieces(row.stream.substr(0, length), {});
    // The log must be a prefix of the full one. Partial content adds no text, as its line is
    // written only at FileEnd.
    EXPECT_EQ(row.events.compare(0, events.size(), events), 0) << "cut to " << length << " bytes:\n"
                                                               << events;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, RecordDecoderTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordDecoder, AFailureStaysAndTakesNoMoreBytes) {
  std::string stream = END + "more";
  RecordDecoder decoder;
  startRecordDecoder(&decoder, 0);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(stream.data());
  size_t size = stream.size();
  EXPECT_EQ(nextRecordEvent(&decoder, &bytes, &size), RecordEvent::StreamEnd);
  EXPECT_EQ(nextRecordEvent(&decoder, &bytes, &size), RecordEvent::Failed);
  EXPECT_EQ(nextRecordEvent(&decoder, &bytes, &size), RecordEvent::Failed);
  // Only the end marker was taken; the four bytes of "more" remain after both failures.
  EXPECT_EQ(size, 4u);
}

// A frame that starts inside a file's content: the decoder takes up the
// rest of it and the records after it, with positions in the whole stream.
TEST(RecordDecoder, ResumedInsideContentFinishesTheFileAndReadsOn) {
  std::string stream = fileRecord("d/big", 0, "0123456789") + linkRecord("l", "d") + END;
  const size_t head = 6 + 1 + 8;
  for (size_t into = 1; into < 10; ++into) {
    RecordDecoder decoder;
    // The start is worked back from the position: head + into, less into, less the 15-byte head,
    // gives 0.
    resumeRecordDecoderInContent(&decoder, "d/big", 5, 0, 10, into, head + into);
    EXPECT_EQ(decoder.recordStart, 0u);
    EventLog log;
    const unsigned char* bytes =
        reinterpret_cast<const unsigned char*>(stream.data()) + head + into;
    size_t size = stream.size() - head - into;
    for (RecordEvent event;
         (event = nextRecordEvent(&decoder, &bytes, &size)) != RecordEvent::More;) {
      log.take(event, decoder);
      if (event == RecordEvent::Content) {
        // The remaining content is fed in one go, so it comes as a single piece starting at into.
        EXPECT_EQ(decoder.contentOffset, into);
      }
    }
    EXPECT_EQ(log.text, "content \"" + std::string("0123456789").substr(into) +
                            "\" end 25\nlink l -> \"d\" size 1 at 25\nend at 31\n");
  }
}

}  // namespace

// Raw entry streams and payload blobs for launchers that a test links with
// `zolvar link`, bypassing the checks that `zolvar pack` makes.
//
// A record is name NUL, flags, then either target NUL (a link) or an 8-byte
// little-endian size and the content (a file); an empty name ends the
// stream. A blob is "QOV", one zstd frame holding the stream, and an 8-byte
// little-endian trailer with the value 3 + frame length.
//
//   std::string stream = EntryStreamBuilder()
//       .addFile("run", "#!/bin/sh\nexit 3\n", ENTRY_FLAG_EXECUTABLE)
//       .addLink("lib/current", "v1")
//       .end()
//       .bytes();
//   std::string blob = makeBlob(stream);
//
// Names, targets and contents are byte strings: they may hold any byte,
// NUL included where a test wants a malformed record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvar::test {

class EntryStreamBuilder {
 public:
  // A regular-file record. `flags` is written as given, so a test can set
  // the ignored bits 2 to 7 (or the link bit, for a malformed record).
  EntryStreamBuilder& addFile(std::string_view name, std::string_view content, uint8_t flags = 0);
  // A link record; the link bit is always set, `flags` adds others to it.
  EntryStreamBuilder& addLink(std::string_view name, std::string_view target, uint8_t flags = 0);
  // Bytes appended unchanged, for records the two calls above cannot make.
  EntryStreamBuilder& addRaw(std::string_view bytes);
  // The end marker: one NUL where the next name would begin.
  EntryStreamBuilder& end();

  const std::string& bytes() const {
    return bytes_;
  }

 private:
  std::string bytes_;
};

// One record's bytes, for a stream joined from pieces.
std::string fileRecord(std::string_view name, std::string_view content, uint8_t flags = 0);
std::string linkRecord(std::string_view name, std::string_view target);

struct BlobOptions {
  int level = 3;
  // 0 keeps the library's choice. A frame declares the window it was made
  // with, so a large value with `contentSize` off yields a frame that needs
  // that window to decode, however small the stream.
  int windowLog = 0;
  bool checksum = false;
  // Whether the frame header records the content size; with it the library
  // may shrink the window to the content.
  bool contentSize = true;
  // Replaces the trailer's value (3 + frame length) when set.
  std::optional<uint64_t> trailerValue;
};

// The stream as one zstd frame. Fails the current test on a library error.
std::string compressFrame(std::string_view stream, const BlobOptions& options = {});
// "QOV" + frame + trailer.
std::string blobFromFrame(std::string_view frame, std::optional<uint64_t> trailerValue = {});
std::string makeBlob(std::string_view stream, const BlobOptions& options = {});
// A frame that decoders pass over, holding `content`.
std::string skippableFrame(std::string_view content);

// The frames' decompressed content, read back from a blob (any window
// size), skippable frames passed over; fails the current test when there is
// no complete frame at offset 3.
std::string streamOfBlob(std::string_view blob);

// Damage for the decoder and the header test to meet.
constexpr size_t FRAME_OFFSET = 3;
std::string withByte(std::string blob, size_t offset, char value);
std::string cutAt(std::string blob, size_t length);
// XORs the byte at `offset` (counted from the start of the blob) with `mask`.
std::string flipByte(std::string blob, size_t offset, uint8_t mask = 0xff);

}  // namespace zolvar::test

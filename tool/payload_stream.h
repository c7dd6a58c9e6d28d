// Reading the payload of a built launcher or a raw blob: finding it,
// decoding its frames one piece at a time, and walking its entry records.
// list, extract and verify all read payloads through here.
//
// Problems are thrown as ToolError "<path>: <problem>", where the problem
// names a place: a "compressed offset" counts bytes of the file given (so
// it can be looked up with a hex viewer in a launcher as in a blob), a
// "stream offset" counts bytes of the decompressed entry stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "format/code_filter.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"

// An open file and where its blob ("QOV", frame, trailer) lies in it.
struct PayloadFile {
  std::string path;
  UniqueFd fd;
  FileRegion blob;
};

// Opens path and finds the blob: the .zolvar.payload section of an ELF file,
// else the whole file. Throws for a missing file or a bad magic.
PayloadFile openPayload(const std::string& path);

struct EntryInfo {
  std::string name;
  unsigned char flags = 0;
  bool isLink = false;
  std::string linkTarget;     // links only
  uint64_t size = 0;          // content bytes of a regular file
  uint64_t streamOffset = 0;  // where the record's name begins
};

class FrameDecoder;
struct RecordDecoder;

// The content of the file record being visited, with the code filter's
// ranges of the entry (format/code_filter.h) turned back.
class EntryContent {
 public:
  EntryContent(FrameDecoder& decoder, RecordDecoder& records,
               const std::vector<CodeFilterRange>* codeRanges)
      : decoder_(decoder), records_(records), codeRanges_(codeRanges) {}

  // Up to capacity bytes of the content; 0 once all of it has been read.
  size_t read(void* buffer, size_t capacity);
  // Passes over whatever has not been read.
  void skipRest();

 private:
  size_t readStored(void* buffer, size_t capacity);
  void readConverted();

  FrameDecoder& decoder_;
  RecordDecoder& records_;
  const std::vector<CodeFilterRange>* codeRanges_;
  bool ended_ = false;
  // A filtered file is read whole, since a call may lie across two reads.
  bool converted_ = false;
  std::vector<unsigned char> content_;
  size_t handedOut_ = 0;
};

class EntryVisitor {
 public:
  virtual ~EntryVisitor() = default;
  virtual void link(const EntryInfo& entry) = 0;
  // Content left unread is skipped afterwards.
  virtual void file(const EntryInfo& entry, EntryContent& content) = 0;
};

struct PayloadTotals {
  uint64_t entries = 0;
  uint64_t streamBytes = 0;  // everything the frames decompress to
  uint64_t frameBytes = 0;   // from the first frame to the end of the last
};

// The metadata frames (format/entry_metadata.h) right after the magic, the
// manifest's first, whole, or nothing when the payload has none.
std::vector<unsigned char> readEntryMetadata(const PayloadFile& payload);

// The code filter's ranges of a filtered payload by entry index; none for
// another. Throws when the manifest's mark and the filter frame do not go
// together, or for a filter frame that is damaged, of another version or
// does not match the manifest.
using CodeRangesByEntry = std::map<uint32_t, std::vector<CodeFilterRange>>;
CodeRangesByEntry readCodeRanges(const PayloadFile& payload);

// Decodes the frames (zstd frames, skippable frames passed over) as one
// stream and hands every record before the end marker to the visitor, in
// stream order; the frame holding the end marker is decoded to its end.
// With checkTrailer every later frame is decoded too, and the blob must end
// in the trailer that holds the frames' end, as a tool writes it; the
// launcher itself reads nothing past the end marker, so listing and
// extracting leave the rest alone.
PayloadTotals walkPayload(const PayloadFile& payload, EntryVisitor& visitor, bool checkTrailer);

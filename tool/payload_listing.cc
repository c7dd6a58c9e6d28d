/*
 * Prints one line for each record of a payload, as tab-separated text or as JSON. walkPayload
 * decodes the stream and calls link or file on the visitor, and both hand over to print, which
 * formats the record and writes it before the next one is decoded. For JSON, the interpreter
 * fields are collected from the entry metadata before the walk and matched to the records by a
 * running index.
 */
#include "tool/payload_listing.h"

#include <map>
#include <vector>

#include "format/interpreter_fill.h"
#include "format/payload_format.h"
#include "tool/listing_text.h"
#include "tool/payload_stream.h"

namespace {

const char* kindOf(const EntryInfo& entry) {
  if (entry.isLink) return "link";
  return (entry.flags & ENTRY_FLAG_EXECUTABLE) != 0 ? "executable" : "file";
}

char kindLetter(const EntryInfo& entry) {
  if (entry.isLink) return 'l';
  return (entry.flags & ENTRY_FLAG_EXECUTABLE) != 0 ? 'x' : '-';
}

// What the interpreter fill frame says of each entry, for the JSON lines.
struct FillDetail {
  std::map<uint32_t, InterpreterFillRecord> fields;  // by entry index
  std::string loader;
};

// Absent and damaged fill data both give an empty detail, so the listing goes on without
// interpreter and loader members, where extractPayload throws for damage.
FillDetail fillDetailOf(const std::vector<unsigned char>& metadata) {
  FillDetail detail;
  InterpreterFillCursor cursor;
  if (findInterpreterFill(metadata.data(), metadata.size(), &cursor) !=
      InterpreterFillStatus::Valid) {
    return detail;
  }
  // Copied, since the metadata that listPayload passes in is a temporary, gone before the walk
  // starts.
  detail.loader.assign(cursor.loaderName, cursor.loaderNameLength);
  InterpreterFillRecord record;
  while (nextInterpreterFillRecord(&cursor, &record)) detail.fields[record.entryIndex] = record;
  return detail;
}

class ListingVisitor : public EntryVisitor {
 public:
  ListingVisitor(FILE* out, ListingStyle style, FillDetail fill)
      : out_(out), style_(style), fill_(std::move(fill)) {}

  void link(const EntryInfo& entry) override {
    print(entry, entry.linkTarget.size());
  }

  void file(const EntryInfo& entry, EntryContent&) override {
    print(entry, entry.size);
  }

 private:
  void print(const EntryInfo& entry, uint64_t size) {
    std::string line;
    if (style_ == ListingStyle::Json) {
      line = std::string("{\"kind\":\"") + kindOf(entry) + "\",\"size\":" + std::to_string(size) +
             "," + jsonTextMember("name", entry.name) + "," +
             (entry.isLink ? jsonTextMember("target", entry.linkTarget) : "\"target\":null") +
             fillFields(entry) + "}";
    } else {
      line = std::string(1, kindLetter(entry)) + "\t" + std::to_string(size) + "\t" +
             escapeListingText(entry.name);
      if (entry.isLink) line += " -> " + escapeListingText(entry.linkTarget);
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), out_);
    // Links count too, as fill records are keyed by position among all entries. Advanced only
    // after fillFields has used it.
    ++index_;
  }

  // The entry's interpreter field, and whether it is the loader that fills
  // them, when the payload was packed with --bundle-libraries.
  std::string fillFields(const EntryInfo& entry) const {
    std::string fields;
    auto field = fill_.fields.find(index_);
    if (field != fill_.fields.end()) {
      fields += ",\"interpreter\":{\"offset\":" + std::to_string(field->second.offset) +
                ",\"size\":" + std::to_string(field->second.fieldSize) + "}";
    }
    // An empty loader means no valid fill data was found. A link is not marked even if it bears
    // the loader's name.
    if (!entry.isLink && !fill_.loader.empty() && entry.name == fill_.loader) {
      fields += ",\"loader\":true";
    }
    return fields;
  }

  FILE* out_;
  ListingStyle style_;
  FillDetail fill_;
  uint32_t index_ = 0;
};

}  // namespace

void listPayload(const std::string& path, FILE* out, ListingStyle style) {
  PayloadFile payload = openPayload(path);
  // Text output has no place for fill details, so the metadata is read for JSON only.
  ListingVisitor visitor(
      out, style,
      style == ListingStyle::Json ? fillDetailOf(readEntryMetadata(payload)) : FillDetail{});
  walkPayload(payload, visitor, false);
}

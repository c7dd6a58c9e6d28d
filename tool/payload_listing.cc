#include "tool/payload_listing.h"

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

class ListingVisitor : public EntryVisitor {
 public:
  ListingVisitor(FILE* out, ListingStyle style) : out_(out), style_(style) {}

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
             ",\"name\":" + jsonString(entry.name) +
             ",\"target\":" + (entry.isLink ? jsonString(entry.linkTarget) : "null") + "}";
    } else {
      line = std::string(1, kindLetter(entry)) + "\t" + std::to_string(size) + "\t" +
             escapeListingText(entry.name);
      if (entry.isLink) line += " -> " + escapeListingText(entry.linkTarget);
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), out_);
  }

  FILE* out_;
  ListingStyle style_;
};

}  // namespace

void listPayload(const std::string& path, FILE* out, ListingStyle style) {
  PayloadFile payload = openPayload(path);
  ListingVisitor visitor(out, style);
  walkPayload(payload, visitor, false);
}

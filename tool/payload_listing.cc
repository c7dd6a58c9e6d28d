#include "tool/payload_listing.h"

#include "format/payload_format.h"
#include "tool/payload_stream.h"

namespace {

class ListingVisitor : public EntryVisitor {
 public:
  explicit ListingVisitor(FILE* out) : out_(out) {}

  void link(const EntryInfo& entry) override {
    printLine('l', entry.linkTarget.size(), entry.name);
    fputs(" -> ", out_);
    fwrite(entry.linkTarget.data(), 1, entry.linkTarget.size(), out_);
    fputc('\n', out_);
  }

  void file(const EntryInfo& entry, EntryContent&) override {
    printLine((entry.flags & ENTRY_FLAG_EXECUTABLE) ? 'x' : '-', entry.size, entry.name);
    fputc('\n', out_);
  }

 private:
  void printLine(char kind, uint64_t size, const std::string& name) {
    fprintf(out_, "%c\t%llu\t", kind, static_cast<unsigned long long>(size));
    fwrite(name.data(), 1, name.size(), out_);
  }

  FILE* out_;
};

}  // namespace

void listPayload(const std::string& path, FILE* out) {
  PayloadFile payload = openPayload(path);
  ListingVisitor visitor(out);
  walkPayload(payload, visitor, false);
}

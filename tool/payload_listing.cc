#include "tool/payload_listing.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "payload/entry_format.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

// Pulls decompressed bytes of the one frame stored in a file region.
class FrameReader {
 public:
  FrameReader(int fd, const std::string& path, FileRegion frame)
      : fd_(fd),
        path_(path),
        next_(frame.offset),
        end_(frame.offset + frame.size),
        context_(ZSTD_createDCtx(), ZSTD_freeDCtx),
        input_(ZSTD_DStreamInSize()),
        output_(ZSTD_DStreamOutSize()) {
    if (!context_) throw ToolError("cannot create a zstd decompression context");
  }

  // False when the frame has ended.
  bool readByte(unsigned char* byte) {
    if (!available()) return false;
    *byte = output_[outputPosition_++];
    return true;
  }

  // False when the frame ends before size bytes.
  bool readBytes(unsigned char* bytes, size_t size) {
    while (size > 0) {
      if (!available()) return false;
      size_t take = std::min(size, outputFill_ - outputPosition_);
      memcpy(bytes, output_.data() + outputPosition_, take);
      outputPosition_ += take;
      bytes += take;
      size -= take;
    }
    return true;
  }

  // False when the frame ends before size bytes.
  bool skip(uint64_t size) {
    while (size > 0) {
      if (!available()) return false;
      uint64_t take = std::min<uint64_t>(size, outputFill_ - outputPosition_);
      outputPosition_ += static_cast<size_t>(take);
      size -= take;
    }
    return true;
  }

  // Decodes whatever is left of the frame, so that a damaged tail or a
  // checksum mismatch is still noticed. False when the frame is cut short.
  bool drainFrame() {
    while (available()) outputPosition_ = outputFill_;
    return frameEnded_;
  }

 private:
  bool available() {
    while (outputPosition_ == outputFill_) {
      if (frameEnded_ || !decodeMore()) return false;
    }
    return true;
  }

  // One decoding step. False when no further output can come because the
  // input is used up.
  bool decodeMore() {
    if (inputBuffer_.pos == inputBuffer_.size && next_ < end_) {
      size_t length = static_cast<size_t>(std::min<uint64_t>(input_.size(), end_ - next_));
      readExactlyAt(fd_, input_.data(), length, next_, path_);
      next_ += length;
      inputBuffer_ = ZSTD_inBuffer{input_.data(), length, 0};
    }
    size_t inputBefore = inputBuffer_.pos;
    ZSTD_outBuffer outputBuffer{output_.data(), output_.size(), 0};
    size_t result = ZSTD_decompressStream(context_.get(), &outputBuffer, &inputBuffer_);
    if (ZSTD_isError(result)) {
      throw pathError(path_, std::string("cannot decode payload: ") + ZSTD_getErrorName(result));
    }
    outputPosition_ = 0;
    outputFill_ = outputBuffer.pos;
    if (result == 0) frameEnded_ = true;
    bool progressed = outputFill_ > 0 || inputBuffer_.pos > inputBefore;
    // With a full output buffer the decoder may still hold bytes to flush.
    bool inputLeft = inputBuffer_.pos < inputBuffer_.size || next_ < end_;
    return progressed || inputLeft || outputFill_ == output_.size();
  }

  int fd_;
  const std::string& path_;
  uint64_t next_;
  uint64_t end_;
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  std::vector<unsigned char> input_;
  std::vector<unsigned char> output_;
  ZSTD_inBuffer inputBuffer_{nullptr, 0, 0};
  size_t outputPosition_ = 0;
  size_t outputFill_ = 0;
  bool frameEnded_ = false;
};

// Reads a NUL-terminated name or link target of at most ENTRY_STRING_MAX bytes.
std::string readEntryString(FrameReader& reader, const std::string& path, const char* what) {
  std::string text;
  for (;;) {
    unsigned char byte;
    if (!reader.readByte(&byte)) throw pathError(path, "payload stream is cut short");
    if (byte == 0) return text;
    if (text.size() == ENTRY_STRING_MAX) {
      throw pathError(
          path, std::string(what) + " longer than " + std::to_string(ENTRY_STRING_MAX) + " bytes");
    }
    text += static_cast<char>(byte);
  }
}

void printLine(FILE* out, char kind, uint64_t size, const std::string& name,
               const std::string* target) {
  fprintf(out, "%c\t%llu\t", kind, static_cast<unsigned long long>(size));
  fwrite(name.data(), 1, name.size(), out);
  if (target != nullptr) {
    fputs(" -> ", out);
    fwrite(target->data(), 1, target->size(), out);
  }
  fputc('\n', out);
}

void listFrame(int fd, const std::string& path, FileRegion frame, FILE* out) {
  FrameReader reader(fd, path, frame);
  for (;;) {
    std::string name = readEntryString(reader, path, "entry name");
    if (name.empty()) break;
    unsigned char flags;
    if (!reader.readByte(&flags)) throw pathError(path, "payload stream is cut short");
    if (flags & ENTRY_FLAG_SYMLINK) {
      std::string target = readEntryString(reader, path, "link target");
      if (target.empty()) throw pathError(path, "empty link target for " + name);
      printLine(out, 'l', target.size(), name, &target);
      continue;
    }
    unsigned char sizeBytes[8];
    if (!reader.readBytes(sizeBytes, sizeof sizeBytes)) {
      throw pathError(path, "payload stream is cut short");
    }
    uint64_t size = readLittleEndian64(sizeBytes);
    printLine(out, (flags & ENTRY_FLAG_EXECUTABLE) ? 'x' : '-', size, name, nullptr);
    if (!reader.skip(size)) throw pathError(path, "payload stream is cut short");
  }
  if (!reader.drainFrame()) throw pathError(path, "payload frame is cut short");
}

}  // namespace

void listPayload(const std::string& path, FILE* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw osError(path, errno);
  uint64_t size = fileSize(fd.get(), path);
  unsigned char head[4] = {0, 0, 0, 0};
  readExactlyAt(fd.get(), head, std::min<uint64_t>(size, sizeof head), 0, path);

  FileRegion blob{0, size};
  if (looksLikeElf(head, size)) {
    blob = findElfSection(fd.get(), path, PAYLOAD_SECTION_NAME);
    head[0] = head[1] = head[2] = 0;
    readExactlyAt(fd.get(), head, std::min<uint64_t>(blob.size, PAYLOAD_MAGIC_SIZE), blob.offset,
                  path);
    if (blob.size < PAYLOAD_MAGIC_SIZE || memcmp(head, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
      throw pathError(path, std::string("bad payload magic in section ") + PAYLOAD_SECTION_NAME);
    }
  } else if (size < PAYLOAD_MAGIC_SIZE || memcmp(head, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    throw pathError(path, "bad magic: neither a launcher nor a payload blob");
  }
  listFrame(fd.get(), path,
            FileRegion{blob.offset + PAYLOAD_MAGIC_SIZE, blob.size - PAYLOAD_MAGIC_SIZE}, out);
}

#include "tool/payload_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "tool/available_memory.h"
#include "tool/tool_error.h"

namespace {

constexpr int WINDOW_LOG_MIN = 10;
constexpr uint64_t FRAME_SIZE_MIN = 4096;
constexpr uint64_t FRAME_SIZE_MAX = 1 << 30;

// Those the tool may run on (taskset, a container's CPU set), not all that
// are online: more threads than these only take turns.
int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<int>(count);
}

// Of what the kernel says is available, the rest is left to the page cache
// that the pack reads and writes through and to the machine's other work.
constexpr uint64_t MEMORY_SHARE_NUMERATOR = 3;
constexpr uint64_t MEMORY_SHARE_DENOMINATOR = 4;

// A frame cut by length runs on to the record boundary after frameSize, a
// quarter of it at most; planned ones are no longer than their cuts say.
uint64_t largestFrame(const CompressionSettings& settings) {
  uint64_t largest = settings.frameSize + settings.frameSize / 4;
  for (size_t i = 1; i < settings.frameCuts.size(); ++i) {
    largest = std::max(largest, settings.frameCuts[i] - settings.frameCuts[i - 1]);
  }
  return largest;
}

int threadsThatFit(const CompressionSettings& settings, int windowLog) {
  int processors = settings.threads > 0 ? settings.threads : usableProcessors();
  uint64_t available = settings.availableMemory > 0 ? settings.availableMemory : availableMemory();
  if (available != UINT64_MAX) {
    available = available / MEMORY_SHARE_DENOMINATOR * MEMORY_SHARE_NUMERATOR;
  }
  uint64_t frame = largestFrame(settings);
  return compressingThreadsFor(
      processors, available,
      compressingThreadBytes(settings.level, windowLog, frame, settings.jobWindowsLog),
      compressorSharedBytes(frame));
}

}  // namespace

uint64_t defaultFrameSize(uint64_t streamBytes) {
  uint64_t size = std::clamp(streamBytes / FRAMES_FOR_THE_WORKERS, DEFAULT_FRAME_SIZE,
                             LARGEST_DEFAULT_FRAME_SIZE);
  // As many frames as the nearest whole number of that size, each as long:
  // a short last frame would start afresh for little.
  // Below two of them the frames stay as they are cut.
  uint64_t frames = (streamBytes + size / 2) / size;
  if (frames < 2) return size;
  return (streamBytes + frames - 1) / frames;
}

uint64_t defaultFrameLimit(uint64_t streamBytes) {
  uint64_t size = defaultFrameSize(streamBytes);
  return std::max((streamBytes + size - 1) / size, FRAMES_FOR_THE_WORKERS / 2);
}

int defaultJobWindowsLog(const CompressionSettings& settings, uint64_t streamBytes) {
  uint64_t frames = settings.frameCuts.empty()
                        ? (streamBytes + settings.frameSize - 1) / settings.frameSize
                        : settings.frameCuts.size() + 1;
  return frames <= FRAMES_FOR_THE_WORKERS / 2 ? SMALL_JOB_WINDOWS_LOG : LARGE_JOB_WINDOWS_LOG;
}

void checkCompressionSettings(const CompressionSettings& settings) {
  if (settings.level < ZSTD_minCLevel() || settings.level > ZSTD_maxCLevel()) {
    throw ToolError("--level " + std::to_string(settings.level) + ": outside " +
                    std::to_string(ZSTD_minCLevel()) + ".." + std::to_string(ZSTD_maxCLevel()));
  }
  if (settings.windowLog < WINDOW_LOG_MIN || settings.windowLog > PAYLOAD_WINDOW_LOG_MAX) {
    throw ToolError("--window-log " + std::to_string(settings.windowLog) + ": outside " +
                    std::to_string(WINDOW_LOG_MIN) + ".." + std::to_string(PAYLOAD_WINDOW_LOG_MAX) +
                    " (the launcher decodes at most " + std::to_string(PAYLOAD_WINDOW_LOG_MAX) +
                    ")");
  }
  if (settings.frameSize < FRAME_SIZE_MIN || settings.frameSize > FRAME_SIZE_MAX) {
    throw ToolError("--frame-size " + std::to_string(settings.frameSize) + ": outside " +
                    std::to_string(FRAME_SIZE_MIN) + ".." + std::to_string(FRAME_SIZE_MAX));
  }
}

PayloadWriter::PayloadWriter(const std::string& blobPath, const CompressionSettings& settings)
    : path_(blobPath),
      cutter_(settings.frameCuts.empty() ? FrameCutter(settings.frameSize, *this)
                                         : FrameCutter(settings.frameCuts, *this)) {
  checkCompressionSettings(settings);
  fd_ = UniqueFd(open(blobPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd_.get() < 0) throw osError(blobPath, errno);
  int windowLog = std::min(settings.windowLog, FRAME_WINDOW_LOG);
  compressingThreads_ = threadsThatFit(settings, windowLog);
  compressor_ = std::make_unique<FrameCompressor>(
      settings.level, windowLog, compressingThreads_,
      [this](const std::vector<unsigned char>& compressed, uint64_t decodedSize) {
        deliver(compressed, decodedSize);
      },
      [this](uint64_t compressedInput) {
        if (progress_) progress_(compressedInput);
      },
      settings.jobWindowsLog);
  writeAll(fd_.get(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE, path_);
  blobLength_ = PAYLOAD_MAGIC_SIZE;
}

PayloadWriter::~PayloadWriter() = default;

void PayloadWriter::writeManifest(std::vector<unsigned char> frame) {
  writeAll(fd_.get(), frame.data(), frame.size(), path_);
  blobLength_ += frame.size();
  manifest_ = std::move(frame);
}

void PayloadWriter::writeMetadata(const std::vector<unsigned char>& frame) {
  writeAll(fd_.get(), frame.data(), frame.size(), path_);
  blobLength_ += frame.size();
}

void PayloadWriter::writeCodeFilter(CodeFilterPlan filter) {
  if (filter.frame.empty()) return;
  // The mark goes only where launchers from before the filter refuse.
  if (manifest_.size() <= MANIFEST_FLAGS_AT || manifest_[MANIFEST_VERSION_AT] != MANIFEST_VERSION) {
    throw ToolError("a code filter needs a compressed manifest to mark");
  }
  writeMetadata(filter.frame);
  markManifestCodeFiltered(manifest_.data());
  if (pwrite(fd_.get(), manifest_.data() + MANIFEST_FLAGS_AT, 1,
             PAYLOAD_MAGIC_SIZE + MANIFEST_FLAGS_AT) != 1) {
    throw osError(path_, errno);
  }
  codeRanges_ = std::move(filter.ranges);
}

void PayloadWriter::frameBytes(const unsigned char* data, size_t size) {
  frame_.insert(frame_.end(), data, data + size);
}

void PayloadWriter::endFrame() {
  filterFrame(codeRanges_, frame_.data(), frame_.size(), frameStreamStart_);
  frameStreamStart_ += frame_.size();
  compressor_->submit(std::move(frame_));
  frame_ = std::vector<unsigned char>();
}

// What comes before the frames (the magic among it) may still change while
// it is written, so it is read back and hashed once the first frame comes.
void PayloadWriter::hashWrittenHead() {
  unsigned char buffer[1 << 16];
  while (hashed_ < blobLength_) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, blobLength_ - hashed_));
    ssize_t got = pread(fd_.get(), buffer, want, static_cast<off_t>(hashed_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw osError(path_, got < 0 ? errno : EIO);
    hash_.update(buffer, static_cast<size_t>(got));
    hashed_ += static_cast<uint64_t>(got);
  }
}

void PayloadWriter::append(const void* data, size_t size) {
  hashWrittenHead();
  writeAll(fd_.get(), data, size, path_);
  hash_.update(data, size);
  blobLength_ += size;
  hashed_ = blobLength_;
}

void PayloadWriter::deliver(const std::vector<unsigned char>& compressed, uint64_t decodedSize) {
  extents_.push_back(FrameExtent{blobLength_, compressed.size(), decodedSize});
  append(compressed.data(), compressed.size());
}

void PayloadWriter::write(const void* data, size_t size) {
  cutter_.feed(static_cast<const unsigned char*>(data), size);
}

uint64_t PayloadWriter::finish() {
  cutter_.finish();
  compressor_->finish();
  if (!manifest_.empty()) {
    std::vector<unsigned char> index = encodePayloadIndex(cutter_, extents_, manifest_);
    append(index.data(), index.size());
  }
  unsigned char trailer[PAYLOAD_TRAILER_SIZE];
  storeLittleEndian64(trailer, blobLength_);
  append(trailer, sizeof trailer);
  digestHex_ = digestHex(hash_.finish());
  if (close(fd_.release()) != 0) throw osError(path_, errno);
  // The last worker thread, still freeing its context while the index was
  // written, ends here, before the caller goes on to fork a compiler.
  compressor_.reset();
  return blobLength_;
}

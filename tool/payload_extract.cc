#include "tool/payload_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "format/entry_metadata.h"
#include "format/interpreter_fill.h"
#include "format/payload_format.h"
#include "tool/file_util.h"
#include "tool/payload_stream.h"
#include "tool/tool_error.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 1 << 20;

std::vector<std::string> splitComponents(const std::string& name) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    components.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return components;
}

void markExecutable(int fd, const std::string& path) {
  struct stat status;
  if (fstat(fd, &status) != 0) throw osError(path, errno);
  if (fchmod(fd, executableEntryMode(status.st_mode)) != 0) throw osError(path, errno);
}

// The kept modification times of a payload's files, in stream order.
class KeptTimes {
 public:
  explicit KeptTimes(std::vector<unsigned char> metadata) : metadata_(std::move(metadata)) {
    present_ = !metadata_.empty() && findManifest(metadata_.data(), metadata_.size(), &cursor_) &&
               cursor_.withTimes;
  }

  // The next manifest entry, when it describes this record and has a time.
  bool next(const std::string& name, struct timespec times[2]) {
    ManifestEntry entry;
    if (!present_ || !nextManifestEntry(&cursor_, &entry)) return false;
    if (name.compare(0, std::string::npos, entry.name, entry.nameLength) != 0) return false;
    times[0].tv_sec = times[1].tv_sec = entry.seconds;
    times[0].tv_nsec = times[1].tv_nsec = entry.nanoseconds;
    return true;
  }

 private:
  std::vector<unsigned char> metadata_;
  ManifestCursor cursor_{};
  bool present_ = false;
};

// The directory as the kernel resolves it from here; "" for the root.
std::string absolutePath(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  std::string cwd(PATH_MAX, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) throw osError(".", errno);
  cwd.resize(strlen(cwd.c_str()));
  return (cwd == "/" ? "" : cwd) + "/" + dir;
}

// The interpreter fields to fill (format/interpreter_fill.h), by entry
// index, with the loader's path below the directory written to.
class InterpreterFields {
 public:
  InterpreterFields(const std::vector<unsigned char>& metadata, const std::string& payloadPath,
                    const std::string& absoluteDir) {
    InterpreterFillCursor fill;
    InterpreterFillStatus status = findInterpreterFill(metadata.data(), metadata.size(), &fill);
    if (status == InterpreterFillStatus::Absent) return;
    ManifestCursor manifest;
    if (status == InterpreterFillStatus::Damaged ||
        !findManifest(metadata.data(), metadata.size(), &manifest) ||
        !interpreterFillMatchesManifest(fill, manifest)) {
      throw pathError(payloadPath, "damaged list of interpreter fields");
    }
    loaderPath_ = absoluteDir + "/" + std::string(fill.loaderName, fill.loaderNameLength);
    InterpreterFillRecord record;
    while (nextInterpreterFillRecord(&fill, &record)) {
      if (!interpreterPathFits(absoluteDir.size(), fill.loaderNameLength, record.fieldSize)) {
        size_t around = fill.loaderNameLength + 2;
        size_t longest = record.fieldSize > around ? record.fieldSize - around : 0;
        throw pathError(absoluteDir, "too long for the packed loader's path (at most " +
                                         std::to_string(longest) + " bytes)");
      }
      records_[record.entryIndex] = record;
    }
  }

  // Writes the loader's path into the file when it is one to fill.
  // The stream's records may differ from the manifest's: a field past the
  // file's end is damage.
  void fill(int fd, uint32_t entryIndex, uint64_t size, const std::string& path) const {
    auto found = records_.find(entryIndex);
    if (found == records_.end()) return;
    const InterpreterFillRecord& record = found->second;
    if (record.offset > size || size - record.offset < record.fieldSize) {
      throw pathError(path, "interpreter field past the end of the file");
    }
    const char* bytes = loaderPath_.c_str();
    size_t left = loaderPath_.size() + 1;
    uint64_t offset = record.offset;
    while (left > 0) {
      ssize_t written = pwrite(fd, bytes, left, static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw osError(path, written == 0 ? EIO : errno);
      bytes += written;
      left -= static_cast<size_t>(written);
      offset += static_cast<uint64_t>(written);
    }
  }

 private:
  std::string loaderPath_;
  std::map<uint32_t, InterpreterFillRecord> records_;
};

class ExtractingVisitor : public EntryVisitor {
 public:
  ExtractingVisitor(const std::string& payloadPath, const std::string& dir, KeptTimes& times,
                    const InterpreterFields& fields)
      : payloadPath_(payloadPath),
        dir_(dir),
        buffer_(COPY_BUFFER_SIZE),
        times_(times),
        fields_(fields) {}

  void link(const EntryInfo& entry) override {
    ++entryIndex_;
    struct timespec unused[2];
    times_.next(entry.name, unused);
    std::string path = preparePath(entry);
    unlink(path.c_str());
    if (symlink(entry.linkTarget.c_str(), path.c_str()) != 0) throw osError(path, errno);
  }

  void file(const EntryInfo& entry, EntryContent& content) override {
    uint32_t index = entryIndex_++;
    std::string path = preparePath(entry);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == ELOOP) throw pathError(path, "refusing to write through a symbolic link");
      throw osError(path, errno);
    }
    for (;;) {
      size_t got = content.read(buffer_.data(), buffer_.size());
      if (got == 0) break;
      writeAll(fd.get(), buffer_.data(), got, path);
    }
    fields_.fill(fd.get(), index, entry.size, path);
    if (entry.flags & ENTRY_FLAG_EXECUTABLE) markExecutable(fd.get(), path);
    struct timespec times[2];
    if (times_.next(entry.name, times) && futimens(fd.get(), times) != 0) {
      throw osError(path, errno);
    }
    if (close(fd.release()) != 0) throw osError(path, errno);
  }

 private:
  [[noreturn]] void refuse(const EntryInfo& entry, const std::string& reason) const {
    throw pathError(payloadPath_, "entry " + entry.name + " at stream offset " +
                                      std::to_string(entry.streamOffset) + ": " + reason);
  }

  // Checks the name, makes the directories above it, each one a real
  // directory, and returns the path to write.
  std::string preparePath(const EntryInfo& entry) {
    if (entry.name[0] == '/') refuse(entry, "absolute name");
    if (entryNameLeavesDirectory(entry.name.data(), entry.name.size())) {
      refuse(entry, "a .. component leaves the directory");
    }
    std::vector<std::string> parts = splitComponents(entry.name);
    std::vector<std::string> components;
    for (const std::string& part : parts) {
      if (!part.empty() && part != ".") components.push_back(part);
    }
    if (parts.back().empty() || parts.back() == ".") refuse(entry, "names no file");

    std::string path = dir_;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      path += "/" + components[i];
      ensureDirectory(path);
    }
    return path + "/" + components.back();
  }

  void ensureDirectory(const std::string& path) {
    if (knownDirectories_.count(path) != 0) return;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
      if (S_ISLNK(status.st_mode)) {
        throw pathError(path, "refusing to write through a symbolic link");
      }
      if (!S_ISDIR(status.st_mode)) throw pathError(path, "not a directory");
    } else if (errno != ENOENT || mkdir(path.c_str(), 0700) != 0) {
      throw osError(path, errno);
    }
    knownDirectories_.insert(path);
  }

  const std::string& payloadPath_;
  std::string dir_;
  std::vector<unsigned char> buffer_;
  std::set<std::string> knownDirectories_;
  KeptTimes& times_;
  const InterpreterFields& fields_;
  uint32_t entryIndex_ = 0;
};

// mkdir -p with mode 0700 for what it creates.
void makeDirectoryPath(const std::string& dir) {
  struct stat status;
  if (stat(dir.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) throw pathError(dir, "not a directory");
    return;
  }
  if (errno != ENOENT) throw osError(dir, errno);
  std::string parent = directoryOf(dir);
  if (parent != dir) makeDirectoryPath(parent);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw osError(dir, errno);
}

}  // namespace

void extractPayload(const std::string& path, const std::string& dir) {
  PayloadFile payload = openPayload(path);
  std::string target = dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  std::vector<unsigned char> metadata = readEntryMetadata(payload);
  // Checked before anything is made: a directory too long for a field
  // leaves nothing behind.
  InterpreterFields fields(metadata, path, absolutePath(target == "/" ? "" : target));
  makeDirectoryPath(target);
  if (target == "/") target.clear();
  KeptTimes times(std::move(metadata));
  ExtractingVisitor visitor(path, target, times, fields);
  walkPayload(payload, visitor, false);
}

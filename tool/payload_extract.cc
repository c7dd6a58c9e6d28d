#include "tool/payload_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "format/entry_metadata.h"
#include "format/interpreter_fill.h"
#include "format/payload_format.h"
#include "tool/file_util.h"
#include "tool/manifest_reader.h"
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
  explicit KeptTimes(const PayloadManifest& manifest) : manifest_(manifest) {
    present_ = manifest_.present() && manifest_.withTimes();
    if (present_) cursor_ = manifest_.cursor();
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
  const PayloadManifest& manifest_;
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
  InterpreterFields(const std::vector<unsigned char>& metadata, const PayloadManifest& manifest,
                    const std::string& payloadPath, const std::string& absoluteDir) {
    InterpreterFillCursor fill;
    InterpreterFillStatus status =
        findMatchingInterpreterFill(metadata.data(), metadata.size(), &fill, manifest);
    if (status == InterpreterFillStatus::Absent) return;
    if (status == InterpreterFillStatus::Damaged) {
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

// Why a directory found on the way is not to be written into, or nothing:
// it must be the user's or root's, and writable by no one else unless
// sticky, or someone else could rename what is made in it and put a link
// in its place.
const char* distrustOf(const struct stat& status) {
  if (status.st_uid != 0 && status.st_uid != getuid()) return "it belongs to another user";
  if ((status.st_mode & S_ISVTX) != 0) return nullptr;
  if ((status.st_mode & S_IWOTH) != 0) return "others may write to it and it is not sticky";
  if ((status.st_mode & S_IWGRP) != 0) return "its group may write to it and it is not sticky";
  return nullptr;
}

void judgeDirectory(int fd, const std::string& path) {
  struct stat status;
  if (fstat(fd, &status) != 0) throw osError(path, errno);
  if (const char* why = distrustOf(status)) {
    throw pathError(path, std::string("refusing to write into it: ") + why);
  }
}

// The real directory `name` in `parent` (at `path`), made with mode 0700 when
// missing, and judged once open whether made or found.
UniqueFd openDirectoryIn(int parent, const std::string& name, const std::string& path) {
  auto open = [&] {
    return UniqueFd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  UniqueFd fd = open();
  if (fd.get() < 0 && errno == ENOENT) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw osError(path, errno);
    fd = open();
  }
  if (fd.get() < 0) {
    int error = errno;
    struct stat status;
    if (error == ELOOP || error == ENOTDIR) {
      if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        throw pathError(path, "refusing to write through a symbolic link");
      }
      throw pathError(path, "not a directory");
    }
    throw osError(path, error);
  }
  judgeDirectory(fd.get(), path);
  return fd;
}

class ExtractingVisitor : public EntryVisitor {
 public:
  ExtractingVisitor(const std::string& payloadPath, UniqueFd target, const std::string& dir,
                    KeptTimes& times, const InterpreterFields& fields)
      : payloadPath_(payloadPath),
        target_(std::move(target)),
        dir_(dir),
        buffer_(COPY_BUFFER_SIZE),
        times_(times),
        fields_(fields) {}

  void link(const EntryInfo& entry) override {
    ++entryIndex_;
    struct timespec unused[2];
    times_.next(entry.name, unused);
    std::string leaf = prepareParent(entry);
    std::string path = pathOf(leaf);
    unlinkat(parent(), leaf.c_str(), 0);
    if (symlinkat(entry.linkTarget.c_str(), parent(), leaf.c_str()) != 0) {
      throw osError(path, errno);
    }
  }

  void file(const EntryInfo& entry, EntryContent& content) override {
    uint32_t index = entryIndex_++;
    std::string leaf = prepareParent(entry);
    std::string path = pathOf(leaf);
    UniqueFd fd(openat(parent(), leaf.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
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
  // One directory of the chain held open above the entry being written.
  struct HeldDirectory {
    std::string name;
    UniqueFd fd;
  };

  [[noreturn]] void refuse(const EntryInfo& entry, const std::string& reason) const {
    throw pathError(payloadPath_, "entry " + entry.name + " at stream offset " +
                                      std::to_string(entry.streamOffset) + ": " + reason);
  }

  int parent() const {
    return held_.empty() ? target_.get() : held_.back().fd.get();
  }

  // The path of `leaf` in the directory held last, for messages.
  std::string pathOf(const std::string& leaf) const {
    std::string path = dir_;
    for (const HeldDirectory& directory : held_) path += "/" + directory.name;
    return path + "/" + leaf;
  }

  // Checks the name and holds the directories above it, each opened in the
  // one above without following a link (made when missing), so that nothing
  // renamed meanwhile can lead a write elsewhere. Returns the last component.
  std::string prepareParent(const EntryInfo& entry) {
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

    size_t keep = 0;
    while (keep < held_.size() && keep + 1 < components.size() &&
           held_[keep].name == components[keep]) {
      ++keep;
    }
    held_.resize(keep);
    for (size_t i = keep; i + 1 < components.size(); ++i) {
      UniqueFd fd = openDirectoryIn(parent(), components[i], pathOf(components[i]));
      held_.push_back({components[i], std::move(fd)});
    }
    return components.back();
  }

  const std::string& payloadPath_;
  UniqueFd target_;
  std::string dir_;
  std::vector<unsigned char> buffer_;
  std::vector<HeldDirectory> held_;
  KeptTimes& times_;
  const InterpreterFields& fields_;
  uint32_t entryIndex_ = 0;
};

// Opens the target directory, following the path as the user named it, and
// makes what is missing of it below the deepest directory that exists, one
// component at a time relative to the one above. The target is judged as any
// directory written into.
UniqueFd pinTarget(const std::string& dir) {
  std::string existing = dir;
  std::vector<std::string> missing;
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) break;
    if (errno != ENOENT || existing == "." || existing == "/") {
      if (errno == ENOTDIR) throw pathError(existing, "not a directory");
      throw osError(existing, errno);
    }
    missing.push_back(baseNameOf(existing));
    existing = directoryOf(existing);
  }
  std::string path = existing;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    path = path == "/" ? "/" + *name : path + "/" + *name;
    fd = openDirectoryIn(fd.get(), *name, path);
  }
  judgeDirectory(fd.get(), dir);
  return fd;
}

}  // namespace

void extractPayload(const std::string& path, const std::string& dir) {
  PayloadFile payload = openPayload(path);
  std::string target = dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  std::vector<unsigned char> metadata = readEntryMetadata(payload);
  // Checked before anything is made: a damaged manifest, a directory too
  // long for a field, or a code filter that cannot be read, leaves nothing
  // behind.
  PayloadManifest manifest(metadata, path);
  InterpreterFields fields(metadata, manifest, path, absolutePath(target == "/" ? "" : target));
  readCodeRanges(payload);
  UniqueFd targetFd = pinTarget(target);
  if (target == "/") target.clear();
  KeptTimes times(manifest);
  ExtractingVisitor visitor(path, std::move(targetFd), target, times, fields);
  walkPayload(payload, visitor, false);
}

/*
 * Plans the record stream of a payload from a directory tree, then writes it. planPack checks its
 * arguments, walks the tree and puts the program first; leaveOutOutput and orderPlannedEntries may
 * change the plan afterwards but leave that first entry in place. plannedStreamBytes and
 * plannedRecords work out lengths from the finished plan, and writeEntryStream follows its order.
 * Files are opened again for writing, so each is checked once more against changes since the walk.
 */
#include "tool/pack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "format/payload_format.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/payload_stream.h"
#include "tool/payload_writer.h"
#include "tool/tool_error.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 1 << 20;

// The path the user knows an entry by: the directory as given, a slash, the
// relative name.
std::string displayPath(const std::string& dir, const std::string& name) {
  // Trailing slashes go, but a lone "/" stays: "app//" with "bin/x" gives "app/bin/x", and "/"
  // with "bin/x" gives "/bin/x".
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (name.empty()) return base;
  return base == "/" ? "/" + name : base + "/" + name;
}

std::string joinName(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

const char* specialFileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

std::string readLinkText(const std::string& path) {
  // readlink cuts a long target without an error, so a result that fills the buffer is read again
  // into twice the space. The two spare bytes let a target one byte over the limit be recognized
  // at the first try.
  std::string buffer(ENTRY_STRING_MAX + 2, '\0');
  for (;;) {
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) throw osError(path, errno);
    if (static_cast<size_t>(length) < buffer.size()) return buffer.substr(0, length);
    buffer.resize(buffer.size() * 2);
  }
}

// Names of a directory's entries, "." and ".." left out.
std::vector<std::string> readDirectoryNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(path.c_str()), closedir);
  if (!stream) throw osError(path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) throw osError(path, errno);
      return names;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

// The parent is relative to the packed directory and empty at its top. Both parts stay here after
// the entry is moved out, and the sort keys are views into them.
struct WalkedEntry {
  std::string parent;
  std::string leaf;
  PackEntry entry;
};

// Goes through the tree depth first, collecting files and links in found_ and empty directories in
// the plan. It holds references to both constructor arguments, which must outlive it.
class Walker {
 public:
  Walker(const std::string& dir, PackPlan& plan) : dir_(dir), plan_(plan) {}

  void walk(const std::string& relativeDir) {
    std::string diskDir = displayPath(dir_, relativeDir);
    std::vector<std::string> names = readDirectoryNames(diskDir);
    // An empty directory has no record of its own and is only noted in the plan. The top directory
    // is not noted, since planPack needs a program in it anyway.
    if (names.empty() && !relativeDir.empty()) {
      plan_.emptyDirectories.push_back(diskDir);
      return;
    }
    // Sorted here only so that empty directories come in a stable order; records are
    // sorted once all are known.
    std::sort(names.begin(), names.end());
    for (const std::string& leaf : names) visit(relativeDir, leaf);
  }

  std::vector<WalkedEntry>& found() {
    return found_;
  }

 private:
  void visit(const std::string& relativeDir, const std::string& leaf) {
    std::string name = joinName(relativeDir, leaf);
    std::string path = displayPath(dir_, name);
    struct stat status;
    // Links are not followed, so a link to a directory is stored as a link and a loop of links
    // cannot trap the walk.
    if (lstat(path.c_str(), &status) != 0) throw osError(path, errno);
    if (S_ISDIR(status.st_mode)) {
      walk(name);
      return;
    }
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
      throw pathError(path, std::string(specialFileKind(status.st_mode)) + " cannot be stored");
    }
    // Directories have returned above, so their names are measured only as part of the names of
    // the entries below them.
    if (name.size() > ENTRY_STRING_MAX) {
      throw pathError(path, "name longer than " + std::to_string(ENTRY_STRING_MAX) + " bytes");
    }
    if (entryNameHasLongComponent(name.data(), name.size())) {
      throw pathError(
          path, "name component longer than " + std::to_string(ENTRY_COMPONENT_MAX) + " bytes");
    }
    PackEntry entry;
    entry.name = name;
    entry.sourcePath = path;
    if (S_ISLNK(status.st_mode)) {
      entry.isLink = true;
      entry.linkTarget = readLinkText(path);
      if (entry.linkTarget.size() > ENTRY_STRING_MAX) {
        throw pathError(path,
                        "link target longer than " + std::to_string(ENTRY_STRING_MAX) + " bytes");
      }
    } else {
      // Only the owner's execute bit counts; the other permission bits are not carried into the
      // plan.
      entry.executable = (status.st_mode & S_IXUSR) != 0;
      // The size at the time of the walk. Planned lengths are built on it, and writeFileContent
      // can be told to insist on it.
      entry.size = static_cast<uint64_t>(status.st_size);
      entry.modifiedSeconds = status.st_mtim.tv_sec;
      entry.modifiedNanoseconds = static_cast<uint32_t>(status.st_mtim.tv_nsec);
    }
    found_.push_back(WalkedEntry{relativeDir, leaf, std::move(entry)});
  }

  const std::string& dir_;
  PackPlan& plan_;
  std::vector<WalkedEntry> found_;
};

constexpr const char COMPILED_DIRECTORY[] = "__pycache__";

// Where a record goes among the others: beside the files it most resembles,
// so that they fall within one compression window. A file in a directory of
// compiled modules goes beside its source (m.py, then __pycache__/m.*.pyc),
// which holds the same names and text; otherwise by directory and name.
struct ResemblanceKey {
  // The fields are views, so a key must not outlive the strings it was made from.
  std::string_view directory;
  std::string_view stem;
  bool compiled;
  std::string_view leaf;

  bool operator<(const ResemblanceKey& other) const {
    if (directory != other.directory) return directory < other.directory;
    if (stem != other.stem) return stem < other.stem;
    // With the same directory and stem, the source comes before its compiled forms.
    if (compiled != other.compiled) return !compiled;
    // Directory, compiled flag and leaf together determine the whole name, so distinct entries of
    // a walk never tie and the order does not depend on the sorting algorithm.
    return leaf < other.leaf;
  }
};

ResemblanceKey resemblanceKey(std::string_view parent, std::string_view leaf) {
  size_t slash = parent.rfind('/');
  std::string_view last = slash == std::string_view::npos ? parent : parent.substr(slash + 1);
  // For "lib/__pycache__" and "m.cpython-312.pyc" the key is directory "lib", stem "m", compiled.
  // It sorts after lib/m.py and before lib/n.py.
  bool compiled = last == COMPILED_DIRECTORY;
  if (compiled)
    parent = slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash);
  // The search starts at the second character, so ".profile" keeps its whole name as its stem.
  // Without a later dot the stem is the entire leaf.
  size_t dot = leaf.find('.', 1);
  return ResemblanceKey{parent, leaf.substr(0, dot), compiled, leaf};
}

ResemblanceKey resemblanceKey(const WalkedEntry& walked) {
  return resemblanceKey(walked.parent, walked.leaf);
}

// An entry's name as the walk split it.
ResemblanceKey resemblanceKeyOfName(std::string_view name) {
  // The last slash is where joinName put the leaf on, so this gives the same key as the walk's own
  // parts did.
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return resemblanceKey(std::string_view(), name);
  return resemblanceKey(name.substr(0, slash), name.substr(slash + 1));
}

// The program's name as a stored entry would have it: single slashes, no
// "." components. Throws for a path that could leave the directory.
std::string normalizeProgramName(const std::string& dir, const std::string& program) {
  if (program.empty()) throw ToolError("--program: empty path");
  if (program[0] == '/') throw pathError(program, "program must be a path relative to " + dir);
  // Must come before the loop below, which drops "." but would keep a ".." component.
  if (entryNameLeavesDirectory(program.data(), program.size())) {
    throw pathError(program, "program must lie inside " + dir);
  }
  std::string name;
  size_t start = 0;
  // Empty components from doubled or trailing slashes are skipped: "./bin//run/" becomes
  // "bin/run". The name has to match the walk's spelling exactly, as planPack compares the two as
  // strings.
  while (start <= program.size()) {
    size_t slash = program.find('/', start);
    if (slash == std::string::npos) slash = program.size();
    std::string component = program.substr(start, slash - start);
    if (!component.empty() && component != ".") name = joinName(name, component);
    start = slash + 1;
  }
  if (name.empty()) throw pathError(program, "program names no file inside " + dir);
  return name;
}

void checkProgram(const std::string& path) {
  struct stat status;
  // Only the last component is kept from being followed; a directory link earlier in the path
  // passes here and is caught in planPack after the walk.
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) throw pathError(path, "program not found");
    throw osError(path, errno);
  }
  if (S_ISLNK(status.st_mode)) {
    throw pathError(path, "program is a symbolic link, not a regular file");
  }
  if (!S_ISREG(status.st_mode)) throw pathError(path, "program is not a regular file");
  if ((status.st_mode & S_IXUSR) == 0) {
    throw pathError(path, "program is not executable (owner execute bit not set)");
  }
}

void checkDirectory(const std::string& dir) {
  struct stat status;
  // Follows links, unlike the other checks, so the directory to pack may be given through a link.
  if (stat(dir.c_str(), &status) != 0) throw osError(dir, errno);
  if (!S_ISDIR(status.st_mode)) throw pathError(dir, "not a directory");
}

}  // namespace

// The arguments are checked before the walk, so that a mistyped program fails at once and not
// after a large tree has been read.
PackPlan planPack(const std::string& dir, const std::string& program) {
  checkDirectory(dir);
  std::string programName = normalizeProgramName(dir, program);
  std::string programPath = displayPath(dir, programName);
  checkProgram(programPath);

  PackPlan plan;
  Walker walker(dir, plan);
  walker.walk("");
  std::vector<WalkedEntry>& found = walker.found();
  std::sort(found.begin(), found.end(), [](const WalkedEntry& a, const WalkedEntry& b) {
    return resemblanceKey(a) < resemblanceKey(b);
  });

  auto programEntry = std::find_if(found.begin(), found.end(), [&](const WalkedEntry& walked) {
    return walked.entry.name == programName && !walked.entry.isLink;
  });
  // A regular file that the walk did not meet sits below a directory link.
  if (programEntry == found.end()) {
    throw pathError(programPath, "program lies below a symbolic link to a directory");
  }
  plan.entries.reserve(found.size());
  // Moves out only the entry and leaves the vector as it is, so programEntry stays valid for the
  // comparison in the loop below.
  plan.entries.push_back(std::move(programEntry->entry));
  // checkProgram has required the execute bit, but the walk read the mode a second time; setting
  // the flag here makes it independent of that later reading.
  plan.entries.back().executable = true;
  for (auto it = found.begin(); it != found.end(); ++it) {
    if (it != programEntry) plan.entries.push_back(std::move(it->entry));
  }
  return plan;
}

namespace {

bool isSameFile(const struct stat& a, const std::string& path) {
  // Device and inode are compared, not the paths, so another spelling or a hard link of the same
  // file matches too.
  struct stat b;
  return lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holdsPayload(const std::string& path) {
  try {
    // Only success matters, and the result is dropped. A ToolError means no payload; other
    // exceptions, such as lack of memory, pass through.
    openPayload(path);
    return true;
  } catch (const ToolError&) {
    return false;
  }
}

}  // namespace

void orderPlannedEntries(PackPlan& plan) {
  // Sorting starts behind the program, and begin() + 1 would be out of range for an empty plan.
  if (plan.entries.empty()) return;
  std::stable_sort(plan.entries.begin() + 1, plan.entries.end(),
                   [](const PackEntry& a, const PackEntry& b) {
                     return resemblanceKeyOfName(a.name) < resemblanceKeyOfName(b.name);
                   });
}

// Returns true only when an entry was removed. An output that does not exist yet, or is not a
// regular file, leaves the plan alone. Lengths computed before this call no longer hold once it
// returns true.
bool leaveOutOutput(PackPlan& plan, const std::string& output) {
  struct stat status;
  if (lstat(output.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  for (auto it = plan.entries.begin(); it != plan.entries.end(); ++it) {
    if (it->isLink || !isSameFile(status, it->sourcePath)) continue;
    // Writing OUT would replace a file that is being packed; only an earlier
    // output (a launcher or blob) is left out of the payload instead.
    if (it == plan.entries.begin() || !holdsPayload(output)) {
      throw ToolError("-o " + output + ": is " + it->sourcePath + ", one of the files packed");
    }
    // Erasing invalidates the iterator, so the loop has to end here.
    plan.entries.erase(it);
    return true;
  }
  return false;
}

namespace {

void writeFileContent(const PackEntry& entry, PayloadWriter& writer, std::string& buffer,
                      uint64_t& contentBytes, bool plannedSize) {
  // Opening fails if the file has been replaced by a link since the walk. The checks that follow
  // use the open descriptor, so they concern the very file that is read.
  UniqueFd fd(open(entry.sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw osError(entry.sourcePath, errno);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) throw osError(entry.sourcePath, errno);
  if (!S_ISREG(status.st_mode)) throw pathError(entry.sourcePath, "changed while being packed");
  uint64_t size = static_cast<uint64_t>(status.st_size);
  // When lengths were worked out ahead from the plan, another size would make them wrong, even if
  // the file is stable by now.
  if (plannedSize && size != entry.size) {
    throw pathError(entry.sourcePath, "changed size while being packed");
  }

  // A file record is the name, a zero byte, a flag byte, eight bytes of size in little-endian
  // order, then the content. For the name "run" the header takes 3 + 1 + 1 + 8 = 13 bytes.
  // recordHeaderLength must agree with this layout.
  std::string header = entry.name;
  header += '\0';
  header += static_cast<char>(entry.executable ? ENTRY_FLAG_EXECUTABLE : 0);
  unsigned char sizeBytes[8];
  storeLittleEndian64(sizeBytes, size);
  header.append(reinterpret_cast<const char*>(sizeBytes), sizeof sizeBytes);
  writer.write(header.data(), header.size());

  // The size is already written, so exactly that many bytes must follow.
  uint64_t left = size;
  while (left > 0) {
    // Never asks for more than the recorded size: 2.5 MiB is read as at most 1, 1 and 0.5 MiB, and
    // short reads just take more rounds.
    size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    ssize_t got = read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw osError(entry.sourcePath, errno);
    }
    if (got == 0) throw pathError(entry.sourcePath, "file shrank while being packed");
    writer.write(buffer.data(), static_cast<size_t>(got));
    left -= static_cast<uint64_t>(got);
  }
  // A file still being written would be stored torn at the size it had.
  char more;
  ssize_t extra;
  while ((extra = read(fd.get(), &more, 1)) < 0 && errno == EINTR) {
  }
  if (extra > 0) throw pathError(entry.sourcePath, "file grew while being packed");
  // Counts content only, without headers, and only once the file has passed the checks above.
  contentBytes += size;
}

void writeLink(const PackEntry& entry, PayloadWriter& writer) {
  // A link has no size field; its target ends with a zero byte instead. "a" pointing to "bc" takes
  // 1 + 1 + 1 + 2 + 1 = 6 bytes.
  std::string record = entry.name;
  record += '\0';
  record += static_cast<char>(ENTRY_FLAG_SYMLINK);
  record += entry.linkTarget;
  record += '\0';
  writer.write(record.data(), record.size());
}

}  // namespace

// For a link this is the whole record, target included; for a file it stops before the content.
// Flag 0 stands in for executable files as well, so that bit must not affect the length.
uint64_t recordHeaderLength(const PackEntry& entry) {
  if (entry.isLink) {
    return entryRecordLength(entry.name.size(), ENTRY_FLAG_SYMLINK, entry.linkTarget.size());
  }
  return entryRecordHeaderLength(entry.name.size(), 0);
}

// Equals what writeEntryStream writes only if the files keep their planned sizes, which
// plannedSizes enforces. A plan without entries still gives 1, for the end marker.
uint64_t plannedStreamBytes(const PackPlan& plan) {
  const uint64_t endMarker = 1;
  uint64_t total = endMarker;
  for (const PackEntry& entry : plan.entries) {
    total += recordHeaderLength(entry) + (entry.isLink ? 0 : entry.size);
  }
  return total;
}

namespace {

bool startsAsObjectCode(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A file that cannot be opened is merely not object code here; writing it later reports the
  // error.
  if (fd.get() < 0) return false;
  unsigned char head[8];
  ssize_t got = pread(fd.get(), head, sizeof head, 0);
  if (got > 0 && looksLikeElf(head, static_cast<uint64_t>(got))) return true;
  // The archive mark needs all eight bytes, while the ELF test is told how many were read.
  return got == 8 && memcmp(head, "!<arch>\n", 8) == 0;
}

}  // namespace

// Gives one record for each entry in the plan's order, so it has to be called after the last
// reordering or removal.
std::vector<PlannedRecord> plannedRecords(const PackPlan& plan, uint64_t frameSize) {
  // Only a stream with a large file is cut by kind; another's files are not
  // opened before they are written.
  bool weighKinds = std::any_of(plan.entries.begin(), plan.entries.end(), [&](const PackEntry& e) {
    return !e.isLink && e.size >= frameSize;
  });
  std::vector<PlannedRecord> records;
  records.reserve(plan.entries.size());
  for (const PackEntry& entry : plan.entries) {
    PlannedRecord record;
    record.headerLength = recordHeaderLength(entry);
    if (!entry.isLink) {
      record.contentLength = entry.size;
      record.objectCode = weighKinds && startsAsObjectCode(entry.sourcePath);
    }
    records.push_back(record);
  }
  return records;
}

// Set plannedSizes when lengths from the plan have already been used; otherwise each file is
// stored at the size it has when opened. One buffer serves all files.
StreamTotals writeEntryStream(const PackPlan& plan, PayloadWriter& writer, bool plannedSizes) {
  StreamTotals totals;
  std::string buffer(COPY_BUFFER_SIZE, '\0');
  for (const PackEntry& entry : plan.entries) {
    if (entry.isLink) {
      writeLink(entry, writer);
    } else {
      writeFileContent(entry, writer, buffer, totals.contentBytes, plannedSizes);
    }
    ++totals.entries;
  }
  // A zero byte where the next name would start, which is an empty name; entries from the walk
  // have at least one character, so none can look like the end.
  const char endMarker = '\0';
  writer.write(&endMarker, 1);
  return totals;
}

/*
 * Helpers for tests: scratch directories, running programs with their output captured, and
 * building blobs, entry records and ELF files byte by byte. runTool() goes through runProgram(),
 * which captures into a ScratchDir of its own and reads the output back before that directory is
 * removed. The byte builders return strings, so a test can alter them before writing them out.
 * Most failures of the setup itself are thrown as std::runtime_error.
 */
#include "tool/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "format/payload_format.h"
#include "tool/pack.h"

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  std::string pattern = fs::temp_directory_path().string() + "/zolvar-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Restore permissions that tests took away, so that everything can go.
  std::error_code ignored;
  // The body runs before increment() descends, so a directory is readable by the time it is
  // opened. Links are passed over because chmod would follow them to their targets.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      chmod(it->path().c_str(), 0755);
    }
  }
  chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ignored);
}

void ScratchDir::writeFile(const std::string& relative, const std::string& content,
                           mode_t mode) const {
  fs::path path = at(relative);
  fs::create_directories(path.parent_path());
  writeWholeFile(path.string(), content);
  // Set separately because the mode a file is created with is cut by the umask.
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path.string());
}

void ScratchDir::makeDirectory(const std::string& relative) const {
  fs::create_directories(at(relative));
}

void ScratchDir::makeLink(const std::string& relative, const std::string& target) const {
  fs::path path = at(relative);
  fs::create_directories(path.parent_path());
  if (symlink(target.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("symlink failed: " + path.string());
  }
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // The order of a directory iterator is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ToolRun::errLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(err);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// argv must begin with the program's path, as execv does not search PATH. Output goes to files
// rather than pipes, so the child cannot block on a full pipe while the parent waits.
ToolRun runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ScratchDir capture;
  chmod(capture.path().c_str(), 0777);
  std::string outPath = capture.at("out");
  std::string errPath = capture.at("err");
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);

  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int in = open("/dev/null", O_RDONLY);
    // The child leaves by _exit, so it neither flushes stdio buffers copied from the parent nor
    // runs its exit handlers. 126 means a file did not open, 125 that the user could not be
    // changed, 127 that execv failed.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : options.environment) {
      // An entry without a value removes the variable from the inherited environment.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (options.asUser) {
      // The group goes first: after setuid the process may no longer have the right to change it.
      if (setgid(*options.asUser) != 0 || setuid(*options.asUser) != 0) _exit(125);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ToolRun run;
  // Just one of the two tells how the program ended: killed by signal 9 it gives status -1 and
  // signal 9, after exit(3) status 3 and signal 0.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.out = readWholeFile(outPath);
  run.err = readWholeFile(errPath);
  return run;
}

ToolRun runTool(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> argv{ZOLVAR_TOOL_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, options);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  // For an empty file this sets content's failbit, which does not matter, since str() still
  // returns the empty string.
  content << stream.rdbuf();
  return content.str();
}

void writeWholeFile(const std::string& path, const std::string& content) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << content;
  if (!stream) throw std::runtime_error("cannot write " + path);
}

bool pathExists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

void packBlob(const std::string& dir, const std::string& program, const std::string& blobPath,
              const CompressionSettings& settings) {
  PackPlan plan = planPack(dir, program);
  PayloadWriter writer(blobPath, settings);
  writeEntryStream(plan, writer);
  // The index and the trailer are written only here.
  writer.finish();
}

std::string blobOfStream(const std::string& stream) {
  // With ZSTD_compressBound bytes of room the compression cannot fail for lack of space.
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  size_t length = ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 3);
  if (ZSTD_isError(length)) throw std::runtime_error("ZSTD_compress failed");
  frame.resize(length);
  unsigned char trailer[8];
  // The trailer holds its own offset: behind 3 bytes of magic and a frame of 100 bytes that is
  // 103.
  writeLittleEndian64(trailer, PAYLOAD_MAGIC_SIZE + length);
  return "QOV" + frame + std::string(reinterpret_cast<char*>(trailer), sizeof trailer);
}

// The name ends at its NUL, and the content's end is known only from the size. "a" with content
// "hi" takes 1 + 1 + 1 + 8 + 2 = 13 bytes.
std::string fileRecord(const std::string& name, unsigned char flags, const std::string& content) {
  unsigned char size[8];
  writeLittleEndian64(size, content.size());
  return name + std::string(1, '\0') + std::string(1, static_cast<char>(flags)) +
         std::string(reinterpret_cast<char*>(size), sizeof size) + content;
}

// A link has no size field; its target ends at a NUL instead.
std::string linkRecord(const std::string& name, const std::string& target) {
  return name + std::string(1, '\0') + std::string(1, static_cast<char>(ENTRY_FLAG_SYMLINK)) +
         target + std::string(1, '\0');
}

void makeFakeRuntime(const std::string& directory) {
  fs::create_directories(directory);
  for (const char* name : {"libzolvar_main.a", "libzolvar_runtime.a", "libzstd.a", "link-flags"}) {
    writeWholeFile(directory + "/" + name, "");
  }
}

// This and the two below overwrite bytes in place and never grow the string, so the whole value
// must lie within it.
void put16(std::string& bytes, size_t at, uint16_t value) {
  storeLittleEndian16(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

void put32(std::string& bytes, size_t at, uint32_t value) {
  storeLittleEndian32(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

void put64(std::string& bytes, size_t at, uint64_t value) {
  writeLittleEndian64(reinterpret_cast<unsigned char*>(&bytes[at]), value);
}

// Lays out the 64-byte ELF header, the contents, the section names and, aligned to 8, the section
// header table. offsets gets one entry per section, in the order given.
BuiltElf buildElf(const std::vector<SectionSpec>& sections, bool extendedCount) {
  BuiltElf elf;
  elf.bytes.assign(64, '\0');
  elf.bytes.replace(0, 4,
                    "\x7f"
                    "ELF");
  elf.bytes[4] = 2;  // 64-bit
  elf.bytes[5] = 1;  // little-endian
  elf.bytes[6] = 1;
  put16(elf.bytes, 0x10, 2);     // executable
  put16(elf.bytes, 0x12, 0x3e);  // x86-64
  put32(elf.bytes, 0x14, 1);
  put16(elf.bytes, 0x34, 64);

  // The leading NUL makes offset 0 the empty name. Sections ".text" and ".data" then get offsets 1
  // and 7, and ".shstrtab" 13.
  std::string names(1, '\0');
  std::vector<uint32_t> nameOffsets;
  for (const SectionSpec& section : sections) {
    nameOffsets.push_back(static_cast<uint32_t>(names.size()));
    names += section.name + '\0';
    elf.offsets.push_back(elf.bytes.size());
    // A NOBITS section keeps its size in its header but takes no file bytes, so the next section
    // starts at the same offset.
    if (section.type != ELF_SECTION_NOBITS) elf.bytes += section.contents;
  }
  uint32_t namesName = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  uint64_t namesOffset = elf.bytes.size();
  elf.bytes += names;
  while (elf.bytes.size() % 8 != 0) elf.bytes += '\0';

  elf.headerTableOffset = elf.bytes.size();
  // Two more than given: the null header at index 0, left all zero here, and the name table's at
  // the end.
  size_t count = sections.size() + 2;
  std::string table(64 * count, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t at = 64 * (i + 1);
    put32(table, at, nameOffsets[i]);
    put32(table, at + 4, sections[i].type);
    put64(table, at + 24, elf.offsets[i]);
    put64(table, at + 32, sections[i].contents.size());
  }
  size_t namesAt = 64 * (count - 1);
  put32(table, namesAt, namesName);
  put32(table, namesAt + 4, ELF_SECTION_STRTAB);
  put64(table, namesAt + 24, namesOffset);
  put64(table, namesAt + 32, names.size());
  elf.bytes += table;

  put64(elf.bytes, 0x28, elf.headerTableOffset);
  put16(elf.bytes, 0x3a, 64);
  if (extendedCount) {
    // ELF's form for counts too large for the header: the count is 0 and the name index 0xffff,
    // and the real values go into the null section's size and link fields. With two sections given
    // these are 4 and 3.
    put16(elf.bytes, 0x3c, 0);
    put16(elf.bytes, 0x3e, 0xffff);
    put64(elf.bytes, elf.headerTableOffset + 32, count);
    put32(elf.bytes, elf.headerTableOffset + 40, static_cast<uint32_t>(count - 1));
  } else {
    // Both values must fit 16 bits, and ELF reserves section indexes from 0xff00 up, so this form
    // is for smaller tables.
    put16(elf.bytes, 0x3c, static_cast<uint16_t>(count));
    put16(elf.bytes, 0x3e, static_cast<uint16_t>(count - 1));
  }
  return elf;
}

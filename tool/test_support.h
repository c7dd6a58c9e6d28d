// Fixtures shared by the tool's tests: scratch trees, running the built
// tool, and payload helpers.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool/payload_writer.h"

// A scratch directory removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const {
    return path_;
  }
  std::string at(const std::string& relative) const {
    return path_ + "/" + relative;
  }

  // Creates parent directories as needed.
  void writeFile(const std::string& relative, const std::string& content, mode_t mode = 0644) const;
  void makeDirectory(const std::string& relative) const;
  void makeLink(const std::string& relative, const std::string& target) const;

 private:
  std::string path_;
};

struct ToolRun {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
  // Lines of err, without their newlines.
  std::vector<std::string> errLines() const;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> environment;  // nullopt: unset
  std::optional<uid_t> asUser;                                    // drop to this uid and gid
};

// Runs a program with arguments and collects its output and status.
ToolRun runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built zolvar tool.
ToolRun runTool(const std::vector<std::string>& arguments, const RunOptions& options = {});

std::string readWholeFile(const std::string& path);
// Names directly inside a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);
bool pathExists(const std::string& path);

// Packs dir into a blob file at blobPath through the library, as `pack` does.
void packBlob(const std::string& dir, const std::string& program, const std::string& blobPath,
              const CompressionSettings& settings = {});

// A blob holding exactly the given entry stream bytes in one frame.
std::string blobOfStream(const std::string& stream);

// Entry stream records, byte for byte.
std::string fileRecord(const std::string& name, unsigned char flags, const std::string& content);
std::string linkRecord(const std::string& name, const std::string& target);

// A directory that looks like a runtime to findRuntime, with empty archives.
void makeFakeRuntime(const std::string& directory);

constexpr uint32_t ELF_SECTION_PROGBITS = 1;
constexpr uint32_t ELF_SECTION_STRTAB = 3;
constexpr uint32_t ELF_SECTION_NOBITS = 8;

struct SectionSpec {
  std::string name;
  uint32_t type;
  std::string contents;
};

struct BuiltElf {
  std::string bytes;
  std::vector<uint64_t> offsets;  // of each given section's contents
  size_t headerTableOffset;
};

// A minimal ELF64 little-endian file: header, section contents, the name
// table, and the section header table last, so that cutting the file
// anywhere damages something the reader needs. With extendedCount the
// section count and name table index are kept in section 0.
BuiltElf buildElf(const std::vector<SectionSpec>& sections, bool extendedCount = false);

void put16(std::string& bytes, size_t at, uint16_t value);
void put32(std::string& bytes, size_t at, uint32_t value);
void put64(std::string& bytes, size_t at, uint64_t value);

// The uid that unprivileged runs use when the tests run as root.
constexpr uid_t UNPRIVILEGED_UID = 65534;

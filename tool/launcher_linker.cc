#include "tool/launcher_linker.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "format/payload_format.h"
#include "tool/child_process.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

// Where a build of zolvar makes each target's runtime.
struct TargetPackages {
  const char* target;
  const char* where;
};
constexpr TargetPackages TARGET_PACKAGES[] = {
    {"x86_64-linux-musl", "musl-tools and musl-dev are installed"},
    {"x86_64-linux-gnu", "gcc and libc6-dev are installed"},
    {"aarch64-linux-musl",
     "gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu and linux-libc-dev-arm64-cross are installed "
     "(with arm64 musl from the Debian archive)"},
    {"aarch64-linux-gnu",
     "gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu and libc6-dev-arm64-cross are installed"},
};

// The cross drivers a descriptor may name, and the package of each.
struct DriverPackage {
  const char* driver;
  const char* package;
};
constexpr DriverPackage DRIVER_PACKAGES[] = {
    {"aarch64-linux-gnu-gcc", "gcc-aarch64-linux-gnu"},
};

std::vector<std::string> splitOnBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::string defaultRuntimeDirectory() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) throw osError("/proc/self/exe", errno);
  self[length] = '\0';
  return directoryOf(self) + "/../lib/zolvar";
}

bool isRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A string literal for the assembler: quotes, backslashes and control bytes
// escaped, every other byte as it is.
std::string assemblerString(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char byte : text) {
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", byte);
      quoted += octal;
    } else {
      quoted += static_cast<char>(byte);
    }
  }
  return quoted + "\"";
}

bool isExecutableFile(const std::string& path) {
  return isRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

// The first of the names that PATH holds as an executable file.
std::string findOnPath(const std::vector<std::string>& names) {
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  for (const std::string& name : names) {
    size_t start = 0;
    while (start <= directories.size()) {
      size_t colon = directories.find(':', start);
      if (colon == std::string::npos) colon = directories.size();
      std::string directory = directories.substr(start, colon - start);
      std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
      if (isExecutableFile(candidate)) return name;
      start = colon + 1;
    }
  }
  return "";
}

// For the host's driver "cc": $CC split on blanks, a relative compiler path
// made absolute since the compiler runs in another directory; without CC
// the first C compiler driver found on PATH. Another driver must be on PATH.
std::vector<std::string> compilerCommand(const RuntimeFiles& runtime) {
  if (runtime.driver != "cc") {
    if (findOnPath({runtime.driver}).empty()) {
      std::string message =
          "no C compiler found for " + runtime.target + ": " + runtime.driver + " is not on PATH";
      for (const DriverPackage& known : DRIVER_PACKAGES) {
        if (runtime.driver == known.driver)
          message += std::string(" (install ") + known.package + ")";
      }
      throw ToolError(message);
    }
    return {runtime.driver};
  }
  const char* cc = getenv("CC");
  std::vector<std::string> command = splitOnBlanks(cc != nullptr ? cc : "");
  if (command.empty()) {
    std::string found = findOnPath({"cc", "gcc", "clang"});
    if (found.empty()) {
      throw ToolError(
          "no C compiler found (set CC or install gcc): none of cc, gcc, clang is on PATH");
    }
    command.push_back(found);
  } else if (command[0].find('/') != std::string::npos) {
    command[0] = std::filesystem::absolute(command[0]).string();
  }
  return command;
}

// Runs the compiler driver in `directory`, with its output on standard
// error, so that standard output carries only the tool's own result.
void runCompiler(const std::vector<std::string>& arguments, const std::string& directory,
                 const std::string& what, const char* hint) {
  ChildEnd end = runChild(ChildRun{arguments, directory, ChildOutput::OnStandardError});
  if (end.startError != 0) {
    throw ToolError("no C compiler found (set CC or install gcc): cannot run " + arguments[0] +
                    ": " + strerror(end.startError));
  }
  if (!end.succeeded()) {
    throw ToolError(what + " failed: " + arguments[0] + " " + end.howItEnded() + hint);
  }
}

void writeTextFile(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw osError(path, errno);
  writeAll(fd.get(), text.data(), text.size(), path);
  if (close(fd.release()) != 0) throw osError(path, errno);
}

}  // namespace

const std::vector<std::string> LAUNCHER_TARGETS = {"x86_64-linux-musl", "x86_64-linux-gnu",
                                                   "aarch64-linux-musl", "aarch64-linux-gnu"};
const char* const DEFAULT_TARGET = "x86_64-linux-musl";

namespace {

const char* whereBuilt(const std::string& target) {
  for (const TargetPackages& known : TARGET_PACKAGES) {
    if (target == known.target) return known.where;
  }
  return nullptr;
}

// Files named by the descriptor become absolute paths that must exist.
void addWords(RuntimeFiles& runtime, const std::string& words, std::vector<std::string>& into,
              const ToolError& notFound) {
  for (std::string& word : splitOnBlanks(words)) {
    if (word[0] != '-') {
      if (word.find('/') != std::string::npos) throw notFound;
      word = runtime.directory + "/" + word;
      if (!isRegularFile(word)) throw notFound;
    }
    into.push_back(word);
  }
}

void readDescriptor(RuntimeFiles& runtime, const ToolError& notFound) {
  std::ifstream descriptor(runtime.directory + "/link.conf");
  if (!descriptor) throw notFound;
  for (std::string line; std::getline(descriptor, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string words = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "driver") {
      std::vector<std::string> driver = splitOnBlanks(words);
      if (driver.size() != 1) throw notFound;
      runtime.driver = driver[0];
    } else if (key == "before") {
      addWords(runtime, words, runtime.before, notFound);
    } else if (key == "archives") {
      addWords(runtime, words, runtime.archives, notFound);
    } else if (key == "after") {
      addWords(runtime, words, runtime.after, notFound);
    } else {
      throw notFound;
    }
  }
  if (descriptor.bad() || runtime.driver.empty() || runtime.archives.empty()) throw notFound;
}

}  // namespace

RuntimeFiles findRuntime(const std::string& root, const std::string& target) {
  const char* where = whereBuilt(target);
  if (where == nullptr) {
    std::string known;
    for (const std::string& name : LAUNCHER_TARGETS) known += (known.empty() ? "" : ", ") + name;
    throw ToolError("unknown target " + target + " (one of " + known + ")");
  }
  RuntimeFiles runtime;
  runtime.target = target;
  std::string base = root.empty() ? defaultRuntimeDirectory() : root;
  // The driver runs elsewhere, so the files are named by absolute paths.
  runtime.directory = std::filesystem::absolute(base + "/" + target).string();
  struct stat status;
  if (stat(runtime.directory.c_str(), &status) != 0) {
    throw ToolError("no runtime for " + target + " in " + base + ": zolvar builds it where " +
                    where);
  }
  readDescriptor(runtime, ToolError("runtime not found in " + runtime.directory));
  return runtime;
}

namespace {

// A NUL-terminated string as assembler bytes: nothing in it needs escaping.
std::string assemblerBytes(const std::string& text) {
  std::string bytes;
  for (unsigned char byte : text) bytes += std::to_string(byte) + ",";
  return bytes + "0";
}

}  // namespace

namespace {

// A global NUL-terminated string of the launcher, in the current section.
std::string stringSymbol(const std::string& name, const std::string& text) {
  return "    .globl " + name + "\n    .type " + name + ",@object\n" + name + ":\n    .byte " +
         assemblerBytes(text) + "\n";
}

}  // namespace

std::string payloadAssembly(const std::string& blobPath, uint64_t blobLength,
                            const std::string& pathSpec, const std::string& cacheKey,
                            const std::string& childArgv0) {
  return std::string("    .section " PAYLOAD_SECTION_NAME ",\"a\",@progbits\n") +
         "    .balign 16\n"
         "    .globl zolvarPayloadBlob\n"
         "    .type zolvarPayloadBlob,@object\n"
         "zolvarPayloadBlob:\n"
         "    .incbin " +
         assemblerString(blobPath) + "\n" +
         "    .size zolvarPayloadBlob, .-zolvarPayloadBlob\n"
         "    .section .rodata.zolvar,\"a\",@progbits\n"
         "    .balign 8\n"
         "    .globl PAYLOAD_BLOB_SIZE\n"
         "    .type PAYLOAD_BLOB_SIZE,@object\n"
         "PAYLOAD_BLOB_SIZE:\n"
         "    .quad " +
         std::to_string(blobLength) + "\n" + stringSymbol("zolvarBuiltinPathSpec", pathSpec) +
         "    .section .rodata.zolvar.key,\"a\",@progbits\n" +
         stringSymbol("zolvarCacheKey", cacheKey) + stringSymbol("zolvarChildArgv0", childArgv0) +
         "    .section .note.GNU-stack,\"\",@progbits\n";
}

namespace {

// The payload goes into a loaded segment of its own, after every other: a
// launcher cut short inside its payload (a short download) still has its
// code and data whole, starts, and can say that the payload is damaged.
// Before the data, a cut would leave the data segment past the end of the
// file, and the process would be killed at exec. Its address starts a whole
// maximum page past the data's, so that no linker folds it into the data
// segment, at the same offset within a page as the data's file bytes end:
// the file needs no padding up to a page boundary (up to 64 KiB on aarch64)
// to keep the offset and the address congruent.
std::string payloadLinkerScript() {
  return "SECTIONS { . = ALIGN(CONSTANT(MAXPAGESIZE)) + CONSTANT(MAXPAGESIZE) + "
         "(_edata & (CONSTANT(MAXPAGESIZE) - 1)); " PAYLOAD_SECTION_NAME
         " : { KEEP(*(" PAYLOAD_SECTION_NAME ")) } } INSERT AFTER .bss;\n";
}

}  // namespace

void linkLauncher(const RuntimeFiles& runtime, const std::string& blobPath, uint64_t blobLength,
                  const std::string& pathSpec, PrivateTempDir& workDir,
                  const std::string& outputPath, const LinkOptions& options) {
  // Only names relative to the work directory reach the assembler, so the
  // symbol table of an unstripped launcher names no temporary directory.
  const std::string blobName = "payload.blob";
  std::string blobInWorkDir = workDir.path() + "/" + blobName;
  if (std::filesystem::absolute(blobPath) != std::filesystem::absolute(blobInWorkDir)) {
    workDir.file(blobName);
    std::string target = std::filesystem::absolute(blobPath).string();
    if (symlink(target.c_str(), blobInWorkDir.c_str()) != 0) throw osError(blobInWorkDir, errno);
  }
  writeTextFile(workDir.file("payload.S"),
                payloadAssembly(blobName, blobLength, pathSpec, options.cacheKey,
                                options.programAsArgv0 ? "program" : ""));
  workDir.file("payload.o");
  writeTextFile(workDir.file("payload.ld"), payloadLinkerScript());

  std::vector<std::string> assemble = compilerCommand(runtime);
  assemble.insert(assemble.end(), {"-c", "payload.S", "-o", "payload.o"});
  runCompiler(assemble, workDir.path(), "assembling the payload",
              " (a C compiler with its assembler and linker is needed, e.g. gcc and binutils)");

  std::vector<std::string> link = compilerCommand(runtime);
  link.insert(link.end(), {"-o", std::filesystem::absolute(outputPath).string()});
  link.insert(link.end(), runtime.before.begin(), runtime.before.end());
  link.push_back("payload.o");
  link.insert(link.end(), runtime.archives.begin(), runtime.archives.end());
  link.insert(link.end(), runtime.after.begin(), runtime.after.end());
  link.insert(link.end(), {"-Wl,-z,relro", "-Wl,-z,now", "-Wl,-z,noexecstack", "-Wl,--gc-sections",
                           "-Wl,--build-id=none", "-Wl,-T,payload.ld"});
  if (options.strip) link.push_back("-s");
  runCompiler(link, workDir.path(), "linking the launcher", "");
}

#include "tool/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "payload/entry_format.h"
#include "tool/pack.h"

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = fs::temp_directory_path().string() + "/zolvar-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Restore permissions that tests took away, so that everything can go.
  std::error_code ignored;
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

std::vector<std::string> ScratchDir::list() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<std::string> ToolRun::errLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(err);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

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
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : options.environment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (options.asUser) {
      if (setgid(*options.asUser) != 0 || setuid(*options.asUser) != 0) _exit(125);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  return lstat(path.c_str(), &status) == 0;
}

void packBlob(const std::string& dir, const std::string& program, const std::string& blobPath,
              const CompressionSettings& settings) {
  PackPlan plan = planPack(dir, program);
  PayloadWriter writer(blobPath, settings);
  writeEntryStream(plan, writer);
  writer.finish();
}

std::string blobOfStream(const std::string& stream) {
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  size_t length = ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 3);
  if (ZSTD_isError(length)) throw std::runtime_error("ZSTD_compress failed");
  frame.resize(length);
  unsigned char trailer[8];
  writeLittleEndian64(trailer, PAYLOAD_MAGIC_SIZE + length);
  return "QOV" + frame + std::string(reinterpret_cast<char*>(trailer), sizeof trailer);
}

std::string fileRecord(const std::string& name, unsigned char flags, const std::string& content) {
  unsigned char size[8];
  writeLittleEndian64(size, content.size());
  return name + std::string(1, '\0') + std::string(1, static_cast<char>(flags)) +
         std::string(reinterpret_cast<char*>(size), sizeof size) + content;
}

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

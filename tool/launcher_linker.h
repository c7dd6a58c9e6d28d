// Linking a payload blob and a directory template with the launcher runtime
// into one executable.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tool/file_util.h"

// The targets a launcher can be built for, the default first.
extern const std::vector<std::string> LAUNCHER_TARGETS;
extern const char* const DEFAULT_TARGET;

// The prebuilt runtime of one target, as its descriptor link.conf in
// <root>/<target>/ says to link it. Words of the descriptor that are not
// options are files of that directory, here as absolute paths.
struct RuntimeFiles {
  std::string target;
  std::string directory;
  // The compiler driver; "cc" stands for the host's C compiler.
  std::string driver;
  std::vector<std::string> before;    // flags and files before the objects
  std::vector<std::string> archives;  // in link order
  std::vector<std::string> after;     // flags and files after them
};

// The runtime of `target` below `root`, or, when that is empty, below
// ../lib/zolvar beside the running tool. Throws ToolError for an unknown
// target, for a target not built (naming the packages it is built with),
// and "runtime not found in <dir>" when its descriptor or a file it names
// is missing or the descriptor cannot be read.
RuntimeFiles findRuntime(const std::string& root, const std::string& target = DEFAULT_TARGET);

// The assembly source that places the blob file's bytes in section
// .zolvar.payload and defines PAYLOAD_BLOB_SIZE, zolvarBuiltinPathSpec,
// zolvarCacheKey and zolvarChildArgv0. A relative blob path is found from
// the assembler's working directory.
std::string payloadAssembly(const std::string& blobPath, uint64_t blobLength,
                            const std::string& pathSpec, const std::string& cacheKey = "",
                            const std::string& childArgv0 = "");

struct LinkOptions {
  bool strip = true;  // drop the symbol table
  // Non-empty for a cached launcher: the payload's content key.
  std::string cacheKey;
  // The child's argument zero is the unpacked program's own path rather
  // than the launcher's.
  bool programAsArgv0 = false;
};

// Assembles the payload object in workDir and links the launcher to
// outputPath, both with the runtime's driver ($CC, or the first of cc, gcc,
// clang on PATH, for the host's "cc"), run
// in workDir with names relative to it so that no temporary path can reach
// the launcher. The link is deterministic: no build id, the same bytes for
// the same inputs. The blob and the template are used as they are. Throws
// ToolError when no compiler can be found or it fails; its own messages
// reach standard error.
void linkLauncher(const RuntimeFiles& runtime, const std::string& blobPath, uint64_t blobLength,
                  const std::string& pathSpec, PrivateTempDir& workDir,
                  const std::string& outputPath, const LinkOptions& options = {});

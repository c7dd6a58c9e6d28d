// Linking a payload blob and a directory template with the launcher runtime
// into one executable.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tool/file_util.h"

// The prebuilt runtime a launcher is linked from.
struct RuntimeFiles {
  std::string directory;
  std::vector<std::string> archives;   // in link order
  std::vector<std::string> linkFlags;  // extra flags the runtime was built to need
};

// The runtime in `directory`, or, when that is empty, in ../lib/zolvar
// beside the running tool. Throws ToolError "runtime not found in <dir>"
// when the directory or one of its files is missing.
RuntimeFiles findRuntime(const std::string& directory);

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
// outputPath, both with $CC (or the first of cc, gcc, clang on PATH), run
// in workDir with names relative to it so that no temporary path can reach
// the launcher. The link is deterministic: no build id, the same bytes for
// the same inputs. The blob and the template are used as they are. Throws
// ToolError when no compiler can be found or it fails; its own messages
// reach standard error.
void linkLauncher(const RuntimeFiles& runtime, const std::string& blobPath, uint64_t blobLength,
                  const std::string& pathSpec, PrivateTempDir& workDir,
                  const std::string& outputPath, const LinkOptions& options = {});

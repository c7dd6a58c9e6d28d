// Where the loader of a target finds the libraries that an object does not
// find through its own run paths: for the host, the directories of its
// ld.so.conf and the loader's defaults; for another machine, those of its
// cross toolchain.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct TargetLibraries {
  std::string arch;  // "x86_64", "aarch64"
  uint16_t machine = 0;
  // The expansions of $LIB and $PLATFORM in a run path.
  std::string libToken;
  std::string platform;
  std::vector<std::string> glibcDirectories;
  std::vector<std::string> muslDirectories;
};

// The library directories of the machine that target (a --target triple,
// or empty for the host) names. Throws ToolError for a machine other than
// x86_64 or aarch64.
TargetLibraries targetLibrariesFor(const std::string& target);

// The directories that an ld.so.conf names, in order, "include" lines
// (with glob patterns, relative ones taken from the file's directory)
// followed; a missing file names none.
std::vector<std::string> readLoaderConfiguration(const std::string& path);

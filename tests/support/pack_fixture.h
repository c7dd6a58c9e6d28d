// Fixtures of the tool's own tests, which link the tool's library: a blob
// packed without the command, and a stand-in runtime.
#pragma once

#include <string>

#include "tool/payload_writer.h"

namespace zolvar::test {

// Packs dir into a blob file at blobPath through the library, as `pack` does;
// returns the threads it compressed on.
int packBlob(const std::string& dir, const std::string& program, const std::string& blobPath,
             const CompressionSettings& settings = {});

// A runtime root that findRuntime accepts for `target`: empty archives and a
// descriptor of a glibc link.
void makeFakeRuntime(const std::string& root, const std::string& target = "x86_64-linux-musl");

}  // namespace zolvar::test

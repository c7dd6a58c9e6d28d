// `zolvar pack --bundle-libraries`: the libraries that a tree's ELF objects
// need, and the C library's loader, added to the plan under
// BUNDLED_LIBRARIES_DIRECTORY; every object that needs them given a
// DT_RUNPATH relative to $ORIGIN that reaches them, and every dynamic
// executable an interpreter field that the launcher fills with the
// bundled loader's unpacked path (format/interpreter_fill.h). Edited
// objects are copies in a staging directory; the tree is never written.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tool/pack.h"

// At the tree's top: a name no application uses, so it collides with none.
constexpr const char* BUNDLED_LIBRARIES_DIRECTORY = ".zolvar-libs";

struct BundledLibrary {
  std::string name;  // the entry's name
  std::string from;  // the file it was copied from
  uint64_t size = 0;
};

struct LibraryBundle {
  std::vector<BundledLibrary> added;  // in entry order
  std::vector<std::string> edited;    // entry names of edited objects
  // The interpreter fill frame; empty when no executable starts through
  // the loader.
  std::vector<unsigned char> fillFrame;
};

struct BundleOptions {
  std::string target;      // a --target triple; empty: the host
  std::string stagingDir;  // where edited copies are written
};

// Resolves, copies and edits as the header says, changing plan in place.
// A bundle that an earlier pack made (its directory holds the loader, as
// `zolvar extract` writes it) is dropped and made anew. Throws ToolError
// "<path>: <reason>" for a setuid or setgid file, an object of another
// machine, a DT_NEEDED found nowhere, or another name inside
// BUNDLED_LIBRARIES_DIRECTORY.
LibraryBundle bundleLibraries(const std::string& dir, PackPlan& plan, const BundleOptions& options);

// For a pack without --bundle-libraries of a tree that holds an earlier
// bundle: its files are packed as they are, and the fill frame names again
// the programs whose interpreter field names its loader, so that they start
// on it wherever the launcher unpacks; a file whose ELF headers are cut
// short is packed as a plain file. Empty for any other tree. Throws
// ToolError for a loader there whose headers are cut short.
std::vector<unsigned char> earlierBundleFillFrame(const PackPlan& plan);

// The one summary line: how many libraries were added, their size, the
// largest ones.
std::string bundleSummary(const LibraryBundle& bundle);

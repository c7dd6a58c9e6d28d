// The edits that --bundle-libraries makes to an ELF object, on a copy: a
// run path, and an interpreter field of INTERPRETER_FIELD_SIZE bytes that
// holds the placeholder until the tree is unpacked. patchelf rewrites the
// object (it moves the dynamic section and program headers where the new
// strings need room); the placeholder is written here.
#pragma once

#include <optional>
#include <string>

struct ElfEdit {
  std::optional<std::string> runpath;  // set as DT_RUNPATH; empty: removed
  bool reserveInterpreter = false;
};

struct EditedObject {
  uint64_t size = 0;
  uint64_t interpreterOffset = 0;  // with reserveInterpreter
  uint32_t interpreterSize = 0;
};

// Copies source to staged and edits the copy. Throws ToolError naming
// source when patchelf is missing or fails, or the result lacks the field.
EditedObject editElfCopy(const std::string& source, const std::string& staged, const ElfEdit& edit);

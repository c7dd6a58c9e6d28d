// The edits that --bundle-libraries makes to an ELF object, on a copy: a
// run path, and an interpreter field of INTERPRETER_FIELD_SIZE bytes that
// holds the placeholder until the tree is unpacked. patchelf rewrites the
// object (it moves the dynamic section and program headers where the new
// strings need room); the placeholder is written here.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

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

struct ElfCopyJob {
  std::string source;
  std::string staged;
  ElfEdit edit;
};

// editElfCopy for every job, several at once; the results in job order.
// When jobs fail, the first failing job's error is thrown, after all ended.
std::vector<EditedObject> editElfCopies(const std::vector<ElfCopyJob>& jobs);

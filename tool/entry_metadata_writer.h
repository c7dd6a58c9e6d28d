// The manifest frame that `pack --cache` and `pack --keep-times` store
// beside the entry stream (format/entry_metadata.h).
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tool/pack.h"
#include "tool/tool_error.h"

struct MetadataOptions {
  bool keepTimes = false;
  // Times later than this become this, as tar's --mtime with --clamp-mtime.
  std::optional<int64_t> clampSeconds;
  // The manifest's zstd level; a stored manifest (version 1) is written
  // only for readers' tests of that version.
  int level = 19;
  bool stored = false;
};

std::vector<unsigned char> manifestFrame(const PackPlan& plan, const MetadataOptions& options);

// The clamp for --keep-times: the --mtime value when given (optionText
// non-empty), else SOURCE_DATE_EPOCH when set, else none. Throws ToolError
// for a value that is not a whole number of seconds.
std::optional<int64_t> timeClamp(const std::string& optionText);

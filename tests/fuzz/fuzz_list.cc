// Runs the tool's listing over arbitrary files: it reports damage as an
// error and never crashes, hangs or reads outside the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tool/payload_listing.h"
#include "tool/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Plain storage: the exit handler runs after static strings are gone.
  static char path[] = "/tmp/zolvar-fuzz-list-XXXXXX";
  static const bool created = [] {
    int descriptor = mkstemp(path);
    if (descriptor < 0) abort();
    close(descriptor);
    atexit([] { unlink(path); });
    return true;
  }();
  (void)created;
  static FILE* sink = fopen("/dev/null", "w");
  FILE* file = fopen(path, "wb");
  if (file == nullptr) abort();
  fwrite(data, 1, size, file);
  fclose(file);
  try {
    listPayload(std::string(path), sink);
  } catch (const ToolError&) {
  }
  return 0;
}

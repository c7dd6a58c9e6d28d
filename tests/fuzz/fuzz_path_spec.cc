// Expands arbitrary templates with arbitrary environment values, program
// paths and capacities. A run either returns true with a terminated string
// within the capacity, returns false with a terminated string, or takes the
// abort that a value too large for the output calls for.
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/launcher_state.h"
#include "naming/own_executable.h"
#include "naming/path_spec.h"

namespace {

jmp_buf abortTaken;
bool catchAbort = false;

// Input layout: capacity byte, then NUL-separated fields: spec, TMPDIR, HOME,
// XDG_CACHE_HOME, program path, ZOLVAR_ONEFILE_PARENT. A field that starts
// with 0x01 leaves its variable unset.
std::vector<std::string> splitFields(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  fields.resize(6);
  return fields;
}

void setOrUnset(const char* name, const std::string& value) {
  if (!value.empty() && value[0] == '\x01') {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

}  // namespace

// Aborting is part of the contract; it must end the one run, not the fuzzer.
extern "C" void abort() noexcept {
  if (catchAbort) longjmp(abortTaken, 1);
  _exit(134);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  size_t capacity = 1 + data[0] * 8 % 600;
  std::vector<std::string> fields = splitFields(data + 1, size - 1);
  setOrUnset("TMPDIR", fields[1]);
  setOrUnset("HOME", fields[2]);
  setOrUnset("XDG_CACHE_HOME", fields[3]);
  setOrUnset("ZOLVAR_ONEFILE_PARENT", fields[5]);
  unsetenv("ZOLVAR_ONEFILE_START");
  unsetenv("ZOLVAR_ONEFILE_TIME_US");
  unsetenv("ZOLVAR_ONEFILE_RANDOM");
  std::string program = fields[4].substr(0, PATH_BUFFER_SIZE - 1);
  if (program.empty()) program = "/opt/app/tool.bin";
  presetExeLinkText(program.c_str());

  // Guard bytes past the capacity catch a write beyond it.
  std::vector<char> out(capacity + 64, '\x5a');
  catchAbort = true;
  if (setjmp(abortTaken) == 0) {
    expandPathSpec(out.data(), fields[0].c_str(), capacity);
    catchAbort = false;
    if (memchr(out.data(), '\0', capacity) == nullptr) _exit(101);
  }
  catchAbort = false;
  for (size_t i = capacity; i < out.size(); ++i) {
    if (out[i] != '\x5a') _exit(102);
  }
  return 0;
}

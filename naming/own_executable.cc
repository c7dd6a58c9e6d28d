/*
 * Two static buffers hold the link text and a copy of it; a NUL as first byte marks either one as
 * unfilled, so the first call fills it and later calls return the same pointer.
 */
#include "naming/own_executable.h"

#include <string.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/run_end.h"

namespace {

// Filled on first use and kept for the rest of the run.
char exeLinkText[PATH_BUFFER_SIZE];
char ownPathCache[OWN_PATH_CACHE_SIZE];

}  // namespace

const char* readExeLink() {
  char* text = exeLinkText;
  if (text[0] != '\0') return text;
  // readlink writes no NUL, so the zeroed buffer and its spare last byte end the text.
  memset(text, 0, PATH_BUFFER_SIZE);
  if (readlink("/proc/self/exe", text, PATH_BUFFER_SIZE - 1) == -1) abortRun();
  return text;
}

const char* ownExecutablePath() {
  char* cache = ownPathCache;
  if (cache[0] != '\0') return cache;
  copyBounded(cache, readExeLink(), OWN_PATH_CACHE_SIZE);
  return cache;
}

void presetExeLinkText(const char* text) {
  copyBounded(exeLinkText, text, PATH_BUFFER_SIZE);
  // Without this, ownExecutablePath would go on serving the copy of the former text.
  ownPathCache[0] = '\0';
}

// The names of a cached launcher's directories, shared by the launcher, which
// makes and uses them, and `zolvar cache`, which lists and prunes them:
//   published  <expansion of the template>-<key>, the key 32 hex digits
//   sibling    <published>.<11 token characters>, while a run makes it
//   marker     <published>/.zolvar.cache, holding "zolvar cache <key>\n"
// Header-only, no I/O.
#pragma once

#include <stddef.h>
#include <string.h>

#include "naming/random_token.h"

// Where launchers packed with --cache and no template of their own unpack:
// DEFAULT_CACHE_BASE "/" <program name>, then "-" <key>.
#define DEFAULT_CACHE_BASE "{CACHE_DIR}/zolvar"

constexpr size_t CACHE_KEY_LENGTH = 32;
constexpr char CACHE_MARKER_NAME[] = ".zolvar.cache";
constexpr char CACHE_MARKER_PREFIX[] = "zolvar cache ";
constexpr size_t CACHE_MARKER_SIZE = sizeof CACHE_MARKER_PREFIX - 1 + CACHE_KEY_LENGTH + 1;

inline bool isCacheKeyText(const char* text, size_t length) {
  if (length != CACHE_KEY_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline bool isRandomTokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// "<something>-<key>": the last component of a published directory.
inline bool isPublishedCacheName(const char* name, size_t length) {
  if (length < CACHE_KEY_LENGTH + 2) return false;
  const char* key = name + length - CACHE_KEY_LENGTH;
  return key[-1] == '-' && isCacheKeyText(key, CACHE_KEY_LENGTH) &&
         memchr(name, '/', length) == nullptr;
}

// "<published>.<token>": a directory some run was making.
inline bool isCacheSiblingName(const char* name, size_t length) {
  const size_t suffix = 1 + RANDOM_TOKEN_LENGTH;
  if (length <= suffix || name[length - suffix] != '.') return false;
  for (size_t i = length - suffix + 1; i < length; ++i) {
    if (!isRandomTokenCharacter(name[i])) return false;
  }
  return isPublishedCacheName(name, length - suffix);
}

// The marker's text for key (CACHE_KEY_LENGTH bytes); out holds
// CACHE_MARKER_SIZE + 1 bytes.
inline void composeCacheMarker(char* out, const char* key) {
  size_t prefix = sizeof CACHE_MARKER_PREFIX - 1;
  memcpy(out, CACHE_MARKER_PREFIX, prefix);
  memcpy(out + prefix, key, CACHE_KEY_LENGTH);
  out[prefix + CACHE_KEY_LENGTH] = '\n';
  out[CACHE_MARKER_SIZE] = '\0';
}

// The names of a cached launcher's directories, shared by the launcher, which
// makes and uses them, and `zolvar cache`, which lists and prunes them:
//   published  <expansion of the template>-<key>, the key 32 hex digits
//   sibling    <published>.<11 token characters>, while a run makes it
//   marker     <published>/.zolvar.cache, holding "zolvar cache <key> <app>\n",
//              <app> being the published name without "-<key>": the name of
//              the application, which no other application shares by accident
// Launchers of earlier versions wrote "zolvar cache <key>\n", the name then
// being the program's, which several applications may share.
// Header-only, no I/O.
#pragma once

#include <stddef.h>
#include <string.h>

#include "naming/random_token.h"

// Where launchers packed with --cache and no template of their own unpack:
// DEFAULT_CACHE_BASE "/" <cache name>, then "-" <key>.
#define DEFAULT_CACHE_BASE "{CACHE_DIR}/zolvar"

constexpr size_t CACHE_KEY_LENGTH = 32;
constexpr char CACHE_MARKER_NAME[] = ".zolvar.cache";
// The decoded manifest of a compressed one, which later starts read rather
// than decode it.
constexpr char CACHE_MANIFEST_NAME[] = ".zolvar.manifest";
constexpr char CACHE_MARKER_PREFIX[] = "zolvar cache ";
// The longest application name whose sibling's name still fits a file name.
constexpr size_t CACHE_NAME_MAX = 255 - 1 - CACHE_KEY_LENGTH - 1 - RANDOM_TOKEN_LENGTH;
constexpr size_t UNNAMED_CACHE_MARKER_SIZE = sizeof CACHE_MARKER_PREFIX - 1 + CACHE_KEY_LENGTH + 1;
// Room for the marker of any published name and its terminator.
constexpr size_t CACHE_MARKER_CAPACITY = UNNAMED_CACHE_MARKER_SIZE + 1 + 255 + 1;

inline bool isCacheKeyText(const char* text, size_t length) {
  if (length != CACHE_KEY_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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

inline size_t cacheMarkerSize(size_t applicationLength) {
  return UNNAMED_CACHE_MARKER_SIZE + 1 + applicationLength;
}

// The marker's text for key (CACHE_KEY_LENGTH bytes) and the application
// (at most 255 bytes) into out (CACHE_MARKER_CAPACITY bytes); returns its
// length.
inline size_t composeCacheMarker(char* out, const char* key, const char* application,
                                 size_t applicationLength) {
  size_t at = sizeof CACHE_MARKER_PREFIX - 1;
  memcpy(out, CACHE_MARKER_PREFIX, at);
  memcpy(out + at, key, CACHE_KEY_LENGTH);
  at += CACHE_KEY_LENGTH;
  out[at++] = ' ';
  memcpy(out + at, application, applicationLength);
  at += applicationLength;
  out[at++] = '\n';
  out[at] = '\0';
  return at;
}

// The marker of an earlier version's launcher, which names no application.
inline size_t composeUnnamedCacheMarker(char* out, const char* key) {
  size_t at = sizeof CACHE_MARKER_PREFIX - 1;
  memcpy(out, CACHE_MARKER_PREFIX, at);
  memcpy(out + at, key, CACHE_KEY_LENGTH);
  at += CACHE_KEY_LENGTH;
  out[at++] = '\n';
  out[at] = '\0';
  return at;
}

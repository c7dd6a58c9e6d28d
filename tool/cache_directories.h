// `zolvar cache list|prune`: the directories that cached launchers of this
// user made under the default cached template's base ({CACHE_DIR}/zolvar).
//
// A directory counts only when it proves to be one: a real directory (not a
// link) owned by the real user and writable by nobody else, named
// "<app>-<32 hex digits>" and holding a regular marker file of the user
// whose text names that same key and that same application (or, written by
// an earlier version, the key alone); or, for one a run was making, named
// "<app>-<key>.<11 token characters>". Anything else is never touched.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

struct CacheDirectory {
  std::string name;         // within the base
  std::string application;  // the name without "-<key>" (and the token)
  bool published = false;   // false: left half-made by a run
  // The marker names the application; else the name is of the earlier
  // naming, the program's, which several applications may share.
  bool namesApplication = false;
  int64_t lastUsed = 0;  // seconds: the marker's time, which runs refresh daily
  uint64_t bytes = 0;    // of the files and links in it
  bool inUse = false;    // a launcher holds it
};

// The expansion of DEFAULT_CACHE_BASE. Throws ToolError when there is no
// home directory.
std::string defaultCacheBase();

// The cache directories in base, sorted by name; none when base is missing.
// Throws ToolError when base is not a private directory of the user.
std::vector<CacheDirectory> findCacheDirectories(const std::string& base);

// Which of them prune removes: every half-made one; with olderThanDays the
// published ones last used longer ago than that, else every published one
// that names its application but the most recently used of each.
std::vector<CacheDirectory> choosePrunable(const std::vector<CacheDirectory>& found,
                                           std::optional<int64_t> olderThanDays, int64_t now);

struct PruneOutcome {
  std::vector<std::string> removed;
  std::vector<std::string> inUse;  // kept: a launcher holds them
};

// Removes the chosen directories of base, each checked again once it is
// open and locked; a published one is first renamed out of its place, so
// that no launcher starts from it half-removed.
PruneOutcome pruneCacheDirectories(const std::string& base,
                                   const std::vector<CacheDirectory>& chosen);

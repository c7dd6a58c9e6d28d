/*
 * Finds the user's cached application directories under the cache base, decides which can go and
 * removes them. Names alone are not believed: provesCacheDirectory checks owner, mode and, for a
 * published directory, the marker file's exact contents. Listing and removal work through open
 * descriptors and do not follow links below the base, and an exclusive flock tells whether a
 * directory is in use. findCacheDirectories supplies the list for choosePrunable, whose choice
 * goes to pruneCacheDirectories; since time passes between these calls, the last one locks and
 * proves each directory again.
 */
#include "tool/cache_directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "naming/cache_layout.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

bool isPrivateDirectoryOfUser(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd openDirectoryAt(int parent, const std::string& name) {
  return UniqueFd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string keyOf(const std::string& publishedName) {
  return publishedName.substr(publishedName.size() - CACHE_KEY_LENGTH);
}

struct MarkerProof {
  int64_t lastUsed = 0;
  bool namesApplication = false;
};

// What the marker proves of a published directory of key and application:
// nothing, or that it is one, and whether it names the application (an
// earlier version's marker names none).
std::optional<MarkerProof> readMarker(int directory, const std::string& key,
                                      const std::string& application) {
  UniqueFd marker(openat(directory, CACHE_MARKER_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (marker.get() < 0) return std::nullopt;
  struct stat status;
  // The size must stay under the buffer's capacity; the read below then asks for the full buffer,
  // so a file that grew or shrank since fstat shows as a length that differs from st_size.
  if (fstat(marker.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != getuid() ||
      status.st_size >= static_cast<off_t>(CACHE_MARKER_CAPACITY)) {
    return std::nullopt;
  }
  char text[CACHE_MARKER_CAPACITY];
  ssize_t length = pread(marker.get(), text, sizeof text, 0);
  if (length != status.st_size || application.size() > 255) return std::nullopt;
  char named[CACHE_MARKER_CAPACITY];
  char unnamed[CACHE_MARKER_CAPACITY];
  // The marker is not parsed: both texts that it could hold are composed for this key and
  // application, and the bytes found must equal one of them completely.
  size_t namedLength =
      composeCacheMarker(named, key.c_str(), application.data(), application.size());
  size_t unnamedLength = composeUnnamedCacheMarker(unnamed, key.c_str());
  MarkerProof proof;
  proof.lastUsed = status.st_mtim.tv_sec;
  std::string_view found(text, static_cast<size_t>(length));
  if (found == std::string_view(named, namedLength)) {
    proof.namesApplication = true;
  } else if (found != std::string_view(unnamed, unnamedLength)) {
    return std::nullopt;
  }
  return proof;
}

// Whether the directory open at fd is one of the user's cache directories
// of that name; fills in what list shows.
bool provesCacheDirectory(int fd, const std::string& name, CacheDirectory& found) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !isPrivateDirectoryOfUser(status)) return false;
  found.name = name;
  if (isPublishedCacheName(name.data(), name.size())) {
    // A published name is the application, one separator and the key, hence the 1 taken off.
    found.application = name.substr(0, name.size() - CACHE_KEY_LENGTH - 1);
    std::optional<MarkerProof> proof = readMarker(fd, keyOf(name), found.application);
    if (!proof) return false;
    found.published = true;
    found.lastUsed = proof->lastUsed;
    found.namesApplication = proof->namesApplication;
    return true;
  }
  if (!isCacheSiblingName(name.data(), name.size())) return false;
  found.published = false;
  found.lastUsed = status.st_mtim.tv_sec;
  // A sibling's name is a published name, a dot and a random token, so two separators come off as
  // well as token and key. No marker is asked for here: owner, mode and name decide.
  found.application = name.substr(0, name.size() - RANDOM_TOKEN_LENGTH - 2 - CACHE_KEY_LENGTH);
  return true;
}

std::vector<std::string> entryNames(int directory) {
  // closedir closes the descriptor it was given, so the stream gets a copy. The copy shares the
  // directory offset with the original, so list a descriptor once; a second listing would start
  // where the first ended.
  int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw osError("cache directory", errno);
  DIR* stream = fdopendir(copy);
  if (stream == nullptr) {
    close(copy);
    throw osError("cache directory", errno);
  }
  // The names are collected before a caller acts on them, since it is unspecified whether readdir
  // returns entries that are added or removed while it runs.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

// Adds up file sizes, not disk blocks; a link counts with its own size, and entries that vanish or
// cannot be opened count nothing.
uint64_t treeBytes(int directory) {
  uint64_t total = 0;
  for (const std::string& name : entryNames(directory)) {
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      UniqueFd below = openDirectoryAt(directory, name);
      if (below.get() >= 0) total += treeBytes(below.get());
    } else {
      total += static_cast<uint64_t>(status.st_size);
    }
  }
  return total;
}

// Empties the directory open at fd, never following a link.
void removeContents(int directory, const std::string& path) {
  for (const std::string& name : entryNames(directory)) {
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw osError(path + "/" + name, errno);
    }
    if (S_ISDIR(status.st_mode)) {
      UniqueFd below = openDirectoryAt(directory, name);
      if (below.get() < 0) throw osError(path + "/" + name, errno);
      removeContents(below.get(), path + "/" + name);
      if (unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) {
        throw osError(path + "/" + name, errno);
      }
    } else if (unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw osError(path + "/" + name, errno);
    }
  }
}

// A missing base is no error: the negative descriptor tells the callers that there is no cache.
UniqueFd openBase(const std::string& base) {
  UniqueFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fd;
    throw osError(base, errno);
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) throw osError(base, errno);
  if (!isPrivateDirectoryOfUser(status)) {
    throw pathError(base, "not a directory of this user that only it can write");
  }
  return fd;
}

bool isSameDirectory(int parent, const std::string& name, int fd) {
  struct stat named;
  struct stat held;
  return fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Does not wait. The lock belongs to this opening of the directory, so it conflicts with one held
// through another opening and ends when the descriptor is closed.
bool tryLockExclusive(int fd) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

std::string freshSiblingName(const std::string& published) {
  unsigned char bytes[RANDOM_TOKEN_LENGTH];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw osError("getrandom", errno);
  }
  std::string name = published + ".";
  // The mask gives 0 to 63, so the alphabet needs 64 characters; each index is hit by 4 of the 256
  // byte values, which keeps the choice even.
  for (unsigned char byte : bytes) name += RANDOM_TOKEN_ALPHABET[byte & 63];
  return name;
}

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// {CACHE_DIR} as the launcher reads it: $XDG_CACHE_HOME when absolute, else
// the home directory ($HOME, else the user's entry) and ".cache".
std::string cacheDirectory() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return withoutTrailingSlashes(xdg);
  const char* home = getenv("HOME");
  if (home == nullptr) {
    struct passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
      throw ToolError("cannot find the cache directory: no home directory");
    }
    home = entry->pw_dir;
  }
  // Stripping home first handles a home of "/": it becomes empty and the result is "/.cache", not
  // "//.cache".
  return withoutTrailingSlashes(withoutTrailingSlashes(home) + "/.cache");
}

}  // namespace

// DEFAULT_CACHE_BASE, "{CACHE_DIR}/zolvar", expanded.
std::string defaultCacheBase() {
  return cacheDirectory() + "/zolvar";
}

std::vector<CacheDirectory> findCacheDirectories(const std::string& base) {
  std::vector<CacheDirectory> found;
  UniqueFd baseFd = openBase(base);
  if (baseFd.get() < 0) return found;
  for (const std::string& name : entryNames(baseFd.get())) {
    UniqueFd fd = openDirectoryAt(baseFd.get(), name);
    if (fd.get() < 0) continue;
    CacheDirectory directory;
    if (!provesCacheDirectory(fd.get(), name, directory)) continue;
    directory.bytes = treeBytes(fd.get());
    directory.inUse = !tryLockExclusive(fd.get());
    found.push_back(directory);
  }
  std::sort(found.begin(), found.end(),
            [](const CacheDirectory& a, const CacheDirectory& b) { return a.name < b.name; });
  return found;
}

std::vector<CacheDirectory> choosePrunable(const std::vector<CacheDirectory>& found,
                                           std::optional<int64_t> olderThanDays, int64_t now) {
  // Points into found; the loop below compares addresses, so both loops must walk the same vector.
  std::map<std::string, const CacheDirectory*> newest;
  for (const CacheDirectory& directory : found) {
    if (!directory.published || !directory.namesApplication) continue;
    const CacheDirectory*& kept = newest[directory.application];
    // On equal times the greater name wins, so the result does not depend on the order of found.
    if (kept == nullptr || directory.lastUsed > kept->lastUsed ||
        (directory.lastUsed == kept->lastUsed && directory.name > kept->name)) {
      kept = &directory;
    }
  }
  std::vector<CacheDirectory> chosen;
  for (const CacheDirectory& directory : found) {
    bool prune;
    // Chosen whatever its age: whether it is in use is settled later by the lock in
    // pruneCacheDirectories.
    if (!directory.published) {
      prune = true;
    } else if (olderThanDays) {
      // With 30 days the limit is now - 2592000 seconds; a directory last used exactly then is
      // kept. An application's newest one gets no exception here.
      prune = directory.lastUsed < now - *olderThanDays * SECONDS_PER_DAY;
    } else {
      // The older naming's name is the program's, which several
      // applications may share: no version of one can be told from another.
      prune = directory.namesApplication && newest[directory.application] != &directory;
    }
    if (prune) chosen.push_back(directory);
  }
  return chosen;
}

PruneOutcome pruneCacheDirectories(const std::string& base,
                                   const std::vector<CacheDirectory>& chosen) {
  PruneOutcome outcome;
  UniqueFd baseFd = openBase(base);
  if (baseFd.get() < 0) return outcome;
  for (const CacheDirectory& directory : chosen) {
    std::string path = base + "/" + directory.name;
    UniqueFd fd = openDirectoryAt(baseFd.get(), directory.name);
    if (fd.get() < 0) continue;
    // The lock comes before the proof, and fd stays open until the removal ends, so both hold for
    // the same directory throughout.
    if (!tryLockExclusive(fd.get())) {
      outcome.inUse.push_back(path);
      continue;
    }
    // Checked again on the open directory: the name may have changed hands.
    CacheDirectory again;
    if (!provesCacheDirectory(fd.get(), directory.name, again)) continue;
    std::string name = directory.name;
    if (again.published) {
      // Renamed before it is emptied, so that the published name does not stand for a half-removed
      // directory. If the removal is cut off, the rest has a sibling's name, which a later prune
      // picks up.
      std::string aside = freshSiblingName(name);
      if (renameat(baseFd.get(), name.c_str(), baseFd.get(), aside.c_str()) != 0) {
        throw osError(path, errno);
      }
      // What was renamed must be the directory proven and locked here.
      if (!isSameDirectory(baseFd.get(), aside, fd.get())) {
        // Another directory had taken the name; it gets the name back and is left alone.
        renameat(baseFd.get(), aside.c_str(), baseFd.get(), name.c_str());
        continue;
      }
      name = aside;
    }
    removeContents(fd.get(), base + "/" + name);
    if (unlinkat(baseFd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      throw osError(base + "/" + name, errno);
    }
    outcome.removed.push_back(path);
  }
  return outcome;
}

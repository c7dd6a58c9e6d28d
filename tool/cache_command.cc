/*
 * Carries out the cache subcommands: runCache checks the action and its option, then hands the
 * default cache directory to a listing or a pruning function. Both start from
 * findCacheDirectories; pruning passes its result through choosePrunable and then
 * pruneCacheDirectories. A wrong action or option is thrown before the cache is touched, and
 * printed paths are escaped.
 */
#include "tool/cache_command.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "tool/cache_directories.h"
#include "tool/file_util.h"
#include "tool/listing_text.h"
#include "tool/tool_error.h"

namespace {

std::string utcTime(int64_t seconds) {
  time_t value = static_cast<time_t>(seconds);
  struct tm parts;
  char text[32];
  gmtime_r(&value, &parts);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return text;
}

// strtoll alone would accept "7x" or an empty text, hence the checks of end and of emptiness. The
// upper limit keeps the later conversion to seconds far from overflow: 1000000 days are
// 86400000000 seconds.
int64_t parseDays(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > 1000000) {
    throw ToolError("--older-than: not a number of days: " + text);
  }
  return value;
}

int listCache(const std::string& base) {
  for (const CacheDirectory& directory : findCacheDirectories(base)) {
    // An unfinished directory is shown as such even while it is locked.
    const char* state = !directory.published ? "unfinished"
                        : directory.inUse    ? "in use"
                                             : "published";
    printf("%s\t%s\t%llu\t%s\n", state, utcTime(directory.lastUsed).c_str(),
           static_cast<unsigned long long>(directory.bytes),
           escapeListingText(base + "/" + directory.name).c_str());
  }
  flushStandardOutput();
  return 0;
}

int pruneCache(const std::string& base, std::optional<int64_t> olderThanDays) {
  std::vector<CacheDirectory> chosen = choosePrunable(findCacheDirectories(base), olderThanDays,
                                                      static_cast<int64_t>(time(nullptr)));
  PruneOutcome outcome = pruneCacheDirectories(base, chosen);
  for (const std::string& path : outcome.removed) {
    printf("removed %s\n", escapeListingText(path).c_str());
  }
  for (const std::string& path : outcome.inUse) {
    printf("kept %s: in use\n", escapeListingText(path).c_str());
  }
  flushStandardOutput();
  return 0;
}

}  // namespace

int runCache(const CommandLine& line) {
  const std::string& action = line.operands[0];
  bool olderThan = line.options.count("--older-than") != 0;
  if (action == "list") {
    if (olderThan) throw UsageError{"--older-than is for prune", CACHE_USAGE};
    return listCache(defaultCacheBase());
  }
  if (action != "prune") throw UsageError{"unknown action " + action, CACHE_USAGE};
  // Left empty, it selects the other rule of choosePrunable; 0 days is a real age limit, not the
  // same as none.
  std::optional<int64_t> days;
  if (olderThan) days = parseDays(line.value("--older-than", ""));
  return pruneCache(defaultCacheBase(), days);
}

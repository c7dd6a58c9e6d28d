// Pack's status line on standard error, redrawn in place with \r: shown only
// for packs that have run a second (or from the start when forced), at most
// a few times a second, and wiped when the pack is done.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

// A size as the summary and the progress line show it: "512 B", "97.7 KiB",
// "1.5 GiB".
std::string formatSize(double bytes);

// "1 entry", "2 entries": a count of entries as the summaries show it.
std::string formatEntryCount(uint64_t count);

class ProgressLine {
 public:
  ProgressLine(uint64_t total, bool enabled, bool forced);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // done: entry stream bytes compressed so far.
  void update(uint64_t done);
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_;
  bool enabled_;
  bool forced_;
  Clock::time_point started_;
  Clock::time_point lastDrawn_;
  bool shown_ = false;
};

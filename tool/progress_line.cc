/*
 * Turns byte and entry counts into text and redraws one status line on standard error, throttled
 * by a steady clock. The destructor wipes the line through finish(), so an exception during a pack
 * does not leave it behind.
 */
#include "tool/progress_line.h"

#include <stdio.h>

#include <string>

std::string formatEntryCount(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

std::string formatSize(double bytes) {
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  char text[32];
  if (bytes < 1024) {
    snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
  }
  size_t unit = 0;
  bytes /= 1024;
  // 100000 bytes have become 97.7 KiB before the loop; at TiB it stops dividing, so larger sizes
  // just grow in digits.
  while (bytes >= 1024 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    bytes /= 1024;
    ++unit;
  }
  snprintf(text, sizeof text, "%.1f %s", bytes, UNITS[unit]);
  return text;
}

ProgressLine::ProgressLine(uint64_t total, bool enabled, bool forced)
    : total_(total), enabled_(enabled), forced_(forced), started_(Clock::now()) {}

ProgressLine::~ProgressLine() {
  finish();
}

void ProgressLine::update(uint64_t done) {
  if (!enabled_) return;
  Clock::time_point now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - started_).count();
  if (!forced_ && elapsed < 1.0) return;
  // lastDrawn_ holds a drawing time only once shown_ is set.
  if (shown_ && now - lastDrawn_ < std::chrono::milliseconds(200)) return;
  lastDrawn_ = now;
  shown_ = true;
  // A file that grew since the walk must not show more than all.
  if (done > total_) done = total_;
  double percent = total_ == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total_;
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  // \033[K clears what a longer line before this one left at its end.
  fprintf(stderr, "\rzolvar: packing %s of %s (%.0f%%), %s/s\033[K",
          formatSize(static_cast<double>(done)).c_str(),
          formatSize(static_cast<double>(total_)).c_str(), percent, formatSize(rate).c_str());
  fflush(stderr);
}

void ProgressLine::finish() {
  // Clearing shown_ makes a second call, such as the destructor's, print nothing.
  if (shown_) fputs("\r\033[K", stderr);
  shown_ = false;
}

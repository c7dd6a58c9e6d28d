// Turning an application directory into the records of an entry stream:
// which files and links are stored, in which order, under which names.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tool/frame_cutter.h"

class PayloadWriter;

struct PackEntry {
  std::string name;        // relative to the directory, '/'-separated
  std::string sourcePath;  // where the file or link is read from
  bool isLink = false;
  bool executable = false;      // owner-execute bit of a regular file
  std::string linkTarget;       // the link's text, unchanged
  uint64_t size = 0;            // of a regular file, when the walk saw it
  int64_t modifiedSeconds = 0;  // the modification time the walk saw
  uint32_t modifiedNanoseconds = 0;
};

struct PackPlan {
  std::vector<PackEntry> entries;             // the program first, then walk order
  std::vector<std::string> emptyDirectories;  // their paths, which are not stored
};

// Walks dir without following symbolic links and plans its records: the
// program (program is a path relative to dir naming an executable regular
// file) first, then every other regular file and symbolic link sorted by
// parent directory path, then name, compared as bytes, the top level first;
// except that the name's stem (up to its first dot after the first byte)
// comes before the rest of it, and a file in a "__pycache__" directory is
// placed as if beside its source, after it: files alike in content land
// close together in the stream, within one compression window. Empty directories cannot be stored;
// they are only noted. Throws ToolError "<path>: <reason>" for a missing directory or program, a
// program that is not an executable regular file, a special file, a name or
// link target over 1023 bytes, or a directory that cannot be read.
PackPlan planPack(const std::string& dir, const std::string& program);

// Puts entries added to a plan after the walk where the walk would have put
// them; the program stays first.
void orderPlannedEntries(PackPlan& plan);

// Takes the file at output out of the plan when it is an earlier launcher or
// blob found in the walk, and says so; throws ToolError when it is the
// program or any other file being packed, which writing OUT would replace.
bool leaveOutOutput(PackPlan& plan, const std::string& output);

struct StreamTotals {
  uint64_t entries = 0;
  uint64_t contentBytes = 0;
};

// The bytes of the entry's record before its content; a link's record is
// all header.
uint64_t recordHeaderLength(const PackEntry& entry);

// The length of the entry stream that the plan makes, with file sizes as
// the walk saw them.
uint64_t plannedStreamBytes(const PackPlan& plan);

// The plan's records as planFrameCuts weighs them for frames of frameSize;
// a file that cannot be read counts as other than object code (writing it
// fails later).
std::vector<PlannedRecord> plannedRecords(const PackPlan& plan, uint64_t frameSize);

// Writes the planned records and the end marker, reading each file through
// a fixed buffer. Throws ToolError naming a file that cannot be read or
// changes its size while it is read, or with plannedSizes (a manifest of
// the plan is stored beside the stream) one whose size is not the walk's.
StreamTotals writeEntryStream(const PackPlan& plan, PayloadWriter& writer,
                              bool plannedSizes = false);

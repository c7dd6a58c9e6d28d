// File times kept in the payload's manifest (pack --keep-times), restored on
// each file as it is written: futimens on the open descriptor, no path walk.
// A payload without them leaves every time as the writing makes it.
#pragma once

struct ManifestEntry;

// Gives the open file of a manifest entry its kept time, if it has one; a
// failure is reported as "futimens: <error>" and unpacking goes on.
void restoreEntryTime(int descriptor, const ManifestEntry& entry);

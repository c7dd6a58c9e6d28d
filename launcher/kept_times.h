// File times kept in the payload's manifest (pack --keep-times), restored on
// each file as it is written: futimens on the open descriptor, no path walk.
// A payload without them leaves every time as the writing makes it.
#pragma once

// Finds the manifest of the linked payload; once, before the first record.
void beginKeptTimes();

// Moves to the manifest's entry of the record just read. A manifest that
// does not describe the stream record by record restores nothing more.
void noteEntryRecord(const char* name);

// Gives the open file of the current record its kept time, if it has one;
// a failure is reported as "futimens: <error>" and unpacking goes on.
void restoreKeptTime(int descriptor);

struct ManifestEntry;

// The same for the file of a given manifest entry (a worker thread's).
void restoreEntryTime(int descriptor, const ManifestEntry& entry);

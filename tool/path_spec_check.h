// Build-time check of a directory template, so that a launcher never carries
// a template it cannot expand.
#pragma once

#include <string>

// The first variable name in spec that the launcher does not know (without
// its braces; "" for "{}"), or nothing when every closed name is known.
// Names are TEMP HOME CACHE_DIR PROGRAM PROGRAM_BASE PROGRAM_DIR PID TIME
// TIME_US RANDOM in any letter case; a '{' inside a name starts it afresh and
// a name still open at the end is ignored, as the launcher reads them.
bool findUnknownPathSpecName(const std::string& spec, std::string* unknownName);

// The first name in spec whose value differs from run to run (PID, TIME,
// TIME_US, RANDOM, as written), or nothing.
bool findPerRunPathSpecName(const std::string& spec, std::string* perRunName);

// True when the template's last component is empty, "." or "..", or nothing
// but one of {TEMP} {HOME} {CACHE_DIR} {PROGRAM_DIR}: the launcher would
// unpack into (and clean up) a place others use, not a directory of its own.
bool namesSharedDirectory(const std::string& spec);

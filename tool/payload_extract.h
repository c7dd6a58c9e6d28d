// Writing the payload of a launcher or a blob into a directory, the way the
// launcher unpacks it, without running anything.
#pragma once

#include <string>

// Writes every record of the payload in `path` below `dir` (created with
// mode 0700, as are the directories that names imply, when missing).
// Regular files are created with mode 0666 and executables get the
// launcher's execute bits, both reduced by the umask; links are made as
// links with their text unchanged. A name that is absolute, has a ".."
// component, or would be written through a symbolic link (one already in
// dir or one that an earlier record made) is refused. Throws ToolError for
// the first problem; what was written before it stays.
void extractPayload(const std::string& path, const std::string& dir);

// Failures of the tool: each is reported as one line "zolvar: <message>" on
// standard error and ends the command with exit status 1.
#pragma once

#include <stdexcept>
#include <string>

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<path>: <reason>", the form of nearly every message.
inline ToolError pathError(const std::string& path, const std::string& reason) {
  return ToolError(path + ": " + reason);
}

// "<path>: <strerror(errnum)>".
ToolError osError(const std::string& path, int errnum);

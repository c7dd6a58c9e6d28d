/*
 * Runs a program through fork and exec and tells how it ended. A close-on-exec pipe carries the
 * errno of a failed start from the child to the parent, and a second pipe carries the child's
 * output when it is captured. The parent drains the output first, then reads the start error, and
 * waits for the child last, since a child blocked on a full pipe would never end.
 */
#include "tool/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tool/tool_error.h"

namespace {

ssize_t readRetrying(int fd, void* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = readRetrying(fd, buffer, sizeof buffer)) > 0) {
    // With 4000 bytes held and 512 read, 96 are appended; from then on the count is 0, while the
    // loop still reads to the end of the stream.
    text.append(buffer, std::min(static_cast<size_t>(got), CHILD_OUTPUT_MAX - text.size()));
  }
  return text;
}

// In the forked child only calls safe after fork in a threaded process: the
// tool edits objects from several threads.
[[noreturn]] void becomeChild(char* const argv[], const char* directory, int outputFd,
                              int startErrorFd) {
  // The copies that dup2 makes lack the close-on-exec flag, so they outlive the exec while the
  // pipe's own descriptors do not.
  if (outputFd >= 0) {
    dup2(outputFd, STDOUT_FILENO);
    dup2(outputFd, STDERR_FILENO);
  } else {
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  if (directory == nullptr || chdir(directory) == 0) execvp(argv[0], argv);
  int error = errno;
  ssize_t ignored = write(startErrorFd, &error, sizeof error);
  (void)ignored;
  // _exit leaves alone the stdio buffers and exit handlers that the child inherited from the tool.
  _exit(127);
}

}  // namespace

bool ChildEnd::succeeded() const {
  return startError == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ChildEnd::howItEnded() const {
  return WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                           : "was killed by signal " + std::to_string(WTERMSIG(status));
}

ChildEnd runChild(const ChildRun& run) {
  std::vector<char*> argv;
  for (const std::string& argument : run.arguments) {
    // The pointers borrow from run.arguments. The array is built before the fork because the child
    // must not allocate.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const char* directory = run.directory.empty() ? nullptr : run.directory.c_str();
  bool captured = run.output == ChildOutput::Captured;

  // Closed by a successful exec, so that the parent reads nothing from it.
  int startErrorPipe[2];
  if (pipe2(startErrorPipe, O_CLOEXEC) != 0) throw osError("pipe", errno);
  int outputPipe[2] = {-1, -1};
  if (captured && pipe2(outputPipe, O_CLOEXEC) != 0) {
    int error = errno;
    close(startErrorPipe[0]);
    close(startErrorPipe[1]);
    throw osError("pipe", error);
  }
  // What the tool wrote comes before what the child writes.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    for (int fd : {startErrorPipe[0], startErrorPipe[1], outputPipe[0], outputPipe[1]}) {
      if (fd >= 0) close(fd);
    }
    throw osError("fork", error);
  }
  if (child == 0) becomeChild(argv.data(), directory, outputPipe[1], startErrorPipe[1]);
  close(startErrorPipe[1]);
  ChildEnd end;
  if (captured) {
    // The parent has to give up its own write end, or the read below would never meet the end of
    // the stream.
    close(outputPipe[1]);
    end.output = readToEnd(outputPipe[0]);
    close(outputPipe[0]);
  }
  int startError = 0;
  if (readRetrying(startErrorPipe[0], &startError, sizeof startError) ==
      static_cast<ssize_t>(sizeof startError)) {
    end.startError = startError;
  }
  close(startErrorPipe[0]);
  while (waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

// The C++ application of the bundled-libraries tests: a library of its own,
// a thread, the password database, itself again through /proc/self/exe and
// the system's shell. `app NAME STATUS` prints what it found and exits with
// STATUS.
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "greeting.h"

namespace {

// The program's exit status, or -1.
int runAndWait(const char* path, char* const argv[]) {
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    execv(path, argv);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--again") == 0) {
    printf("again %s\n", greeting("again").c_str());
    return 0;
  }
  std::string name = argc > 1 ? argv[1] : "world";
  int status = argc > 2 ? atoi(argv[2]) : 0;
  std::string fromThread;
  std::thread worker([&] { fromThread = greeting(name); });
  worker.join();
  printf("%s\n", fromThread.c_str());
  struct passwd* entry = getpwuid(getuid());
  printf("user %s\n", entry != nullptr ? entry->pw_name : "(none)");
  printf("library path %s\n", getenv("LD_LIBRARY_PATH") != nullptr ? "set" : "unset");
  char again[] = "--again";
  char* self[] = {argv[0], again, nullptr};
  printf("again status %d\n", runAndWait("/proc/self/exe", self));
  char shell[] = "sh", dashC[] = "-c", script[] = "echo shell ok";
  char* shellArgs[] = {shell, dashC, script, nullptr};
  printf("shell status %d\n", runAndWait("/bin/sh", shellArgs));
  return status;
}

/* Calls the functions the fault shim can break and prints, one line per call,
 * "LABEL ok" or "LABEL ERRNAME". Run as `fault_probe CASE SCRATCH_DIR`. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* errno is read only when failed is set, and must still be the one left by the failing call. The
   flush matters before execv, which would discard buffered lines when it replaces the process. */
static void report(const char* label, int failed) {
  printf("%s %s\n", label, failed ? strerrorname_np(errno) : "ok");
  fflush(stdout);
}

/* _exit skips the stdio cleanup, so the child cannot print a second copy of output the parent has
   buffered. */
static pid_t exitingChild(void) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  return pid;
}

int main(int argc, char** argv) {
  /* 64 means a usage error, here or for an unknown case. A failed call does not change the exit
     status; it shows only in the printed lines. */
  if (argc < 3) return 64;
  const char* which = argv[1];
  const char* scratch = argv[2];
  char file[4096];
  snprintf(file, sizeof file, "%s/probe-file", scratch);

  if (strcmp(which, "fork") == 0) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    report("fork", pid < 0);
    if (pid > 0) waitpid(pid, NULL, 0);
  } else if (strcmp(which, "execv") == 0) {
    char* child[] = {"/bin/sh", "-c", "echo executed", NULL};
    /* execv returns only on failure, so each line reported here is a failed attempt. The first
       success replaces the process and ends the loop: two failures give two lines, then
       "executed". */
    for (int attempt = 0; attempt < 5; ++attempt) {
      execv(child[0], child);
      report("execv", 1);
    }
  } else if (strcmp(which, "fchmod") == 0) {
    int fd = open(file, O_WRONLY | O_CREAT, 0600);
    report("fchmod", fchmod(fd, 0700) != 0);
  } else if (strcmp(which, "fstat") == 0) {
    struct stat status;
    int fd = open(file, O_WRONLY | O_CREAT, 0600);
    report("fstat-file", fstat(fd, &status) != 0);
    int directory = open(scratch, O_RDONLY);
    report("fstat-directory", fstat(directory, &status) != 0);
  } else if (strcmp(which, "wait") == 0) {
    /* A successful wait reaps the child, so each of the three waits gets a new one. */
    pid_t pid = exitingChild();
    int status;
    /* WNOHANG gives 0 while the child still runs, so the loop polls every millisecond until it
       gets the pid or -1. */
    pid_t result;
    while ((result = waitpid(pid, &status, WNOHANG)) == 0) usleep(1000);
    report("waitpid-nohang", result < 0);
    pid = exitingChild();
    report("waitpid", waitpid(pid, &status, 0) < 0);
    pid = exitingChild();
    siginfo_t info;
    report("waitid", waitid(P_PID, (id_t)pid, &info, WEXITED) != 0);
  } else if (strcmp(which, "open") == 0) {
    int fd = open("/dev/urandom", O_RDONLY);
    report("urandom", fd < 0);
    fd = open("/dev/null", O_RDONLY);
    report("null", fd < 0);
    fd = open(scratch, O_RDONLY | O_DIRECTORY);
    report("open-directory", fd < 0);
    fd = openat(AT_FDCWD, scratch, O_RDONLY | O_DIRECTORY);
    report("openat-directory", fd < 0);
    report("opendir", opendir(scratch) == NULL);
    report("opendir-root", opendir("/") == NULL);
    fd = open("/", O_RDONLY);
    /* A failed open skips fdopendir, so the error reported is that of the call that failed first. */
    report("fdopendir-root", fd < 0 || fdopendir(fd) == NULL);
  } else if (strcmp(which, "write") == 0) {
    FILE* stream = fopen(file, "wb");
    char bytes[8] = "1234567";
    printf("fwrite %zu\n", fwrite(bytes, 1, 8, stream));
    /* fwrite signals failure by a short count, not by -1. The stream buffers, so a full count
       means the bytes were accepted, not that they reached the file. */
    size_t done = fwrite(bytes, 1, 8, stream);
    printf("fwrite %zu %s\n", done, done < 8 ? strerrorname_np(errno) : "ok");
    int fd = open(file, O_WRONLY);
    ssize_t written = write(fd, bytes, 4);
    printf("write %zd %s\n", written, written < 0 ? strerrorname_np(errno) : "ok");
  } else if (strcmp(which, "fclose") == 0) {
    FILE* stream = fopen(file, "wb");
    /* Nothing was written, so there is no data to flush and the result is that of closing alone. */
    report("fclose", fclose(stream) != 0);
  } else if (strcmp(which, "close") == 0) {
    /* The first open creates the file if needed, so the second can do without O_CREAT. */
    report("close-read", close(open(file, O_RDONLY | O_CREAT, 0600)) != 0);
    report("close-write", close(open(file, O_WRONLY)) != 0);
  } else if (strcmp(which, "path") == 0) {
    /* The calls on "hit" beside the same calls on "miss", through a
     * directory descriptor. */
    int directory = open(scratch, O_RDONLY | O_DIRECTORY);
    const char* names[] = {"hit", "miss"};
    for (int i = 0; i < 2; ++i) {
      int fd = openat(directory, names[i], O_WRONLY | O_CREAT, 0600);
      /* The label is printed without a newline and report completes the line with an empty label,
         giving "create-hit ok". */
      printf("create-%s", names[i]);
      report("", fd < 0);
      /* Goes on to the next name, so "miss" is still tried when "hit" cannot be created. */
      if (fd < 0) continue;
      printf("write-%s", names[i]);
      report("", write(fd, "x", 1) != 1);
      printf("pwrite-%s", names[i]);
      /* Offset 1 puts this byte after the one just written. */
      report("", pwrite(fd, "x", 1, 1) != 1);
      printf("close-%s", names[i]);
      report("", close(fd) != 0);
    }
  } else if (strcmp(which, "malloc") == 0) {
    /* Three blocks of 1 MiB in turn, so a failure that starts at a later call shows too. free
       accepts the NULL of a failed one. */
    for (int i = 0; i < 3; ++i) {
      void* block = malloc(1 << 20);
      report("malloc", block == NULL);
      free(block);
    }
  } else {
    return 64;
  }
  return 0;
}

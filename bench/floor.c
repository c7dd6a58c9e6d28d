/* The machine's floor for a launcher's cycle, in two halves that bench/run
 * times apart (the removal is rm -rf's):
 *
 *   floor decode FRAMES THREADS        decodes every zstd frame of FRAMES into
 *                                      memory, frames shared out to THREADS
 *   floor write TREE DEST THREADS      writes TREE's files into the new DEST
 *                                      from memory, on THREADS
 *
 * Each loads its input into memory first and prints the seconds of its work
 * alone. Built at bench time: cc -O2 -pthread floor.c -lzstd. */
#define _GNU_SOURCE
#define ZSTD_STATIC_LINKING_ONLY
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#define MAX_THREADS 256

static void die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void* allocate(size_t size) {
  void* memory = malloc(size ? size : 1);
  if (memory == NULL) die("malloc");
  return memory;
}

static double seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

static unsigned char* read_file(const char* path, size_t* size) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (file < 0 || fstat(file, &status) != 0) die(path);
  unsigned char* bytes = allocate((size_t)status.st_size);
  size_t done = 0;
  while (done < (size_t)status.st_size) {
    ssize_t got = read(file, bytes + done, (size_t)status.st_size - done);
    if (got <= 0) die(path);
    done += (size_t)got;
  }
  close(file);
  *size = done;
  return bytes;
}

/* Work items, taken in turn by the threads. */
static atomic_size_t next_item;
static size_t item_count;

static void run_threads(int threads, void* (*work)(void*)) {
  pthread_t ids[MAX_THREADS];
  for (intptr_t i = 0; i < threads; i++) {
    if (pthread_create(&ids[i], NULL, work, (void*)i) != 0) die("pthread_create");
  }
  for (int i = 0; i < threads; i++) pthread_join(ids[i], NULL);
}

/* decode */

struct frame {
  const unsigned char* start;
  size_t size;
};
static struct frame* frames;
/* Each thread's decoder and output, made and touched before the clock
 * starts: the floor counts no page faults of fresh memory. */
static ZSTD_DCtx* contexts[MAX_THREADS];
static unsigned char* outputs[MAX_THREADS];
static size_t output_size;

static void* decode_frames(void* thread) {
  ZSTD_DCtx* context = contexts[(intptr_t)thread];
  unsigned char* out = outputs[(intptr_t)thread];
  for (size_t i; (i = atomic_fetch_add(&next_item, 1)) < item_count;) {
    /* A frame that fits is decoded straight into the buffer in one pass;
     * a larger one of unknown size wraps around it. */
    ZSTD_inBuffer in = {frames[i].start, frames[i].size, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer output = {out, output_size, 0};
      size_t left = ZSTD_decompressStream(context, &output, &in);
      if (ZSTD_isError(left)) {
        fprintf(stderr, "floor: frame %zu: %s\n", i, ZSTD_getErrorName(left));
        exit(1);
      }
      if (left == 0) break;
    }
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  }
  return NULL;
}

static int decode(const char* path, int threads) {
  size_t size;
  const unsigned char* bytes = read_file(path, &size);
  frames = allocate(sizeof *frames * (size / 8 + 1));
  output_size = 1 << 20;
  for (size_t at = 0; at < size;) {
    size_t length = ZSTD_findFrameCompressedSize(bytes + at, size - at);
    if (ZSTD_isError(length)) {
      fprintf(stderr, "floor: %s at %zu: %s\n", path, at, ZSTD_getErrorName(length));
      return 1;
    }
    if (!ZSTD_isSkippableFrame(bytes + at, size - at)) {
      unsigned long long content = ZSTD_getFrameContentSize(bytes + at, length);
      if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR)
        content = 32 << 20;
      if (content > output_size) output_size = (size_t)content;
      frames[item_count].start = bytes + at;
      frames[item_count++].size = length;
    }
    at += length;
  }
  for (int i = 0; i < threads; i++) {
    contexts[i] = ZSTD_createDCtx();
    outputs[i] = allocate(output_size);
    memset(outputs[i], 0, output_size);
  }
  double start = seconds();
  run_threads(threads, decode_frames);
  printf("%.6f\n", seconds() - start);
  return 0;
}

/* write */

struct entry {
  char* name; /* relative to the tree */
  unsigned char* content;
  size_t size;
  char* target; /* of a symbolic link, else NULL */
  mode_t mode;
};
static struct entry* entries;
static size_t entry_capacity;
static size_t tree_prefix;
static int destination;

static int load_entry(const char* path, const struct stat* status, int kind, struct FTW* at) {
  (void)at;
  if (path[tree_prefix] == '\0') return 0;
  if (item_count == entry_capacity) {
    entry_capacity = entry_capacity ? 2 * entry_capacity : 1024;
    entries = realloc(entries, sizeof *entries * entry_capacity);
    if (entries == NULL) die("realloc");
  }
  struct entry* entry = &entries[item_count++];
  memset(entry, 0, sizeof *entry);
  entry->name = strdup(path + tree_prefix + 1);
  entry->mode = status->st_mode;
  if (kind == FTW_SL) {
    entry->target = allocate(4096);
    ssize_t length = readlink(path, entry->target, 4095);
    if (length < 0) die(path);
    entry->target[length] = '\0';
  } else if (kind == FTW_F) {
    entry->content = read_file(path, &entry->size);
  }
  return 0;
}

static void* write_files(void* thread) {
  (void)thread;
  for (size_t i; (i = atomic_fetch_add(&next_item, 1)) < item_count;) {
    struct entry* entry = &entries[i];
    if (S_ISDIR(entry->mode)) continue;
    if (entry->target != NULL) {
      if (symlinkat(entry->target, destination, entry->name) != 0) die(entry->name);
      continue;
    }
    int file = openat(destination, entry->name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry->mode & 07777);
    if (file < 0) die(entry->name);
    for (size_t done = 0; done < entry->size;) {
      ssize_t put = write(file, entry->content + done, entry->size - done);
      if (put <= 0) die(entry->name);
      done += (size_t)put;
    }
    close(file);
  }
  return NULL;
}

static int write_tree(const char* tree, const char* path, int threads) {
  tree_prefix = strlen(tree);
  if (nftw(tree, load_entry, 64, FTW_PHYS) != 0) die(tree);
  double start = seconds();
  if (mkdir(path, 0700) != 0) die(path);
  destination = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destination < 0) die(path);
  /* nftw lists a directory before what it holds. */
  for (size_t i = 0; i < item_count; i++) {
    if (S_ISDIR(entries[i].mode) && mkdirat(destination, entries[i].name, 0700) != 0)
      die(entries[i].name);
  }
  run_threads(threads, write_files);
  printf("%.6f\n", seconds() - start);
  return 0;
}

static int thread_count(const char* text) {
  int threads = atoi(text);
  return threads >= 1 && threads <= MAX_THREADS ? threads : 8;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "decode") == 0) return decode(argv[2], thread_count(argv[3]));
  if (argc == 5 && strcmp(argv[1], "write") == 0)
    return write_tree(argv[2], argv[3], thread_count(argv[4]));
  fprintf(stderr, "usage: floor decode FRAMES THREADS | floor write TREE DEST THREADS\n");
  return 2;
}

// greet [--lang CODE] [--list] [--version] [NAME]
//
// Greets NAME in the language CODE, with the salutation read from
// share/messages/CODE.txt beside the program and the sentence made by
// libgreet. Exits with 3 when there is no such language.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "greet.h"

// The directory of the running program, where its data lies.
static int programDirectory(char* directory, size_t size) {
  ssize_t length = readlink("/proc/self/exe", directory, size - 1);
  if (length < 0) return -1;
  directory[length] = '\0';
  char* slash = strrchr(directory, '/');
  if (slash != NULL) *slash = '\0';
  return 0;
}

static int listLanguages(const char* messages) {
  DIR* stream = opendir(messages);
  if (stream == NULL) {
    perror(messages);
    return 1;
  }
  struct dirent* entry;
  while ((entry = readdir(stream)) != NULL) {
    size_t length = strlen(entry->d_name);
    if (length > 4 && strcmp(entry->d_name + length - 4, ".txt") == 0) {
      printf("%.*s\n", (int)(length - 4), entry->d_name);
    }
  }
  closedir(stream);
  return 0;
}

int main(int argc, char** argv) {
  const char* language = "en";
  const char* name = "world";
  int list = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--lang") == 0 && i + 1 < argc) {
      language = argv[++i];
    } else if (strcmp(argv[i], "--list") == 0) {
      list = 1;
    } else if (strcmp(argv[i], "--version") == 0) {
      puts(greet_version());
      return 0;
    } else {
      name = argv[i];
    }
  }

  char directory[PATH_MAX];
  if (programDirectory(directory, sizeof directory) != 0) {
    perror("/proc/self/exe");
    return 1;
  }
  char messages[PATH_MAX + 32];
  snprintf(messages, sizeof messages, "%s/share/messages", directory);
  if (list) return listLanguages(messages);

  char path[PATH_MAX * 2];
  snprintf(path, sizeof path, "%s/%s.txt", messages, language);
  FILE* file = strchr(language, '/') == NULL ? fopen(path, "r") : NULL;
  if (file == NULL) {
    fprintf(stderr, "greet: no messages for %s\n", language);
    return 3;
  }
  char salutation[256];
  if (fgets(salutation, sizeof salutation, file) == NULL) salutation[0] = '\0';
  fclose(file);
  salutation[strcspn(salutation, "\n")] = '\0';

  char* sentence = greet_compose(salutation, name);
  if (sentence == NULL) return 1;
  puts(sentence);
  free(sentence);
  return 0;
}

// Reruns a fuzz target over files and directories of inputs, so that a
// build without libFuzzer (gcc, sanitizers) checks the corpus too.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Flattens the paths on the command line into one sorted list, then passes each file's bytes to
// the linked-in target within this process, so an abort in the target ends the whole replay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collectInputs(const std::string& path, std::vector<std::string>& inputs) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    inputs.push_back(path);
    return;
  }
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    // Following these two would recurse into the same directory or climb to its parent.
    if (name != "." && name != "..") collectInputs(path + "/" + name, inputs);
  }
  closedir(directory);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) collectInputs(argv[i], inputs);
  // readdir gives no fixed order; sorting makes every replay of the same paths run alike.
  std::sort(inputs.begin(), inputs.end());
  // Paths that cannot be read add nothing, so an empty list must fail, not pass as a replay.
  if (inputs.empty()) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  for (const std::string& input : inputs) {
    std::ifstream stream(input, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  printf("replayed %zu inputs\n", inputs.size());
  return 0;
}

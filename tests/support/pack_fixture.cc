/*
 * Packs a blob by driving the tool's library directly, from the plan through the manifest and
 * entry stream to the finished file, and lays out a runtime directory of empty archives with a
 * matching link descriptor.
 */
#include "tests/support/pack_fixture.h"

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tool/entry_metadata_writer.h"
#include "tool/pack.h"

namespace zolvar::test {

int packBlob(const std::string& dir, const std::string& program, const std::string& blobPath,
             const CompressionSettings& settings) {
  PackPlan plan = planPack(dir, program);
  PayloadWriter writer(blobPath, settings);
  writer.writeManifest(manifestFrame(plan, MetadataOptions{}));
  writeEntryStream(plan, writer, true);
  writer.finish();
  return writer.compressingThreads();
}

void makeFakeRuntime(const std::string& root, const std::string& target) {
  const std::string directory = root + "/" + target;
  // The descriptor names the files; each of its archives is made, empty.
  const std::vector<std::string> archives = {"libzolvar_main.a", "libzolvar_runtime.a",
                                             "libzstd.a"};
  std::string line = "archives";
  for (const std::string& name : archives) {
    writeFile(directory + "/" + name, "");
    line += " " + name;
  }
  // The third line becomes "archives libzolvar_main.a libzolvar_runtime.a libzstd.a", the same
  // names as the files just written.
  writeFile(directory + "/link.conf", "driver cc\nbefore -pie\n" + line + "\nafter\n");
}

}  // namespace zolvar::test

#include "tests/support/pack_fixture.h"

#include "tests/support/scratch_dir.h"
#include "tool/entry_metadata_writer.h"
#include "tool/pack.h"

namespace zolvar::test {

void packBlob(const std::string& dir, const std::string& program, const std::string& blobPath,
              const CompressionSettings& settings) {
  PackPlan plan = planPack(dir, program);
  PayloadWriter writer(blobPath, settings);
  writer.writeManifest(manifestFrame(plan, MetadataOptions{}));
  writeEntryStream(plan, writer, true);
  writer.finish();
}

void makeFakeRuntime(const std::string& root, const std::string& target) {
  const std::string directory = root + "/" + target;
  for (const char* name : {"libzolvar_main.a", "libzolvar_runtime.a", "libzstd.a"}) {
    writeFile(directory + "/" + name, "");
  }
  writeFile(directory + "/link.conf",
            "driver cc\nbefore -pie\narchives libzolvar_main.a libzolvar_runtime.a libzstd.a\n"
            "after\n");
}

}  // namespace zolvar::test

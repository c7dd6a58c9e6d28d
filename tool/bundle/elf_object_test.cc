// The reader of what the loader sees, against the host's own objects and
// copies of them cut short.
#include "tool/bundle/elf_object.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scratch_dir.h"
#include "tool/tool_error.h"

namespace zolvar::test {
namespace {

// The running test program: a dynamic executable of the host's machine.
std::string selfPath() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

TEST(ElfObject, AProgramNamesItsLoaderAndItsLibraries) {
  ElfObject object = readElfObject(selfPath());
  ASSERT_TRUE(object.isElf && object.readable);
  EXPECT_TRUE(object.dynamic);
  EXPECT_TRUE(object.startsThroughLoader());
  EXPECT_NE(object.interpreter.find("ld-linux"), std::string::npos) << object.interpreter;
  EXPECT_EQ(object.interpreterSize, object.interpreter.size() + 1);
  bool needsLibc = false;
  for (const std::string& name : object.needed) needsLibc = needsLibc || name == "libc.so.6";
  EXPECT_TRUE(needsLibc);
}

TEST(ElfObject, OtherFilesAreNoObjectsAndCutOnesAreRefused) {
  ScratchDir scratch;
  writeFile(scratch / "text", "#!/bin/sh\n");
  EXPECT_FALSE(readElfObject(scratch / "text").isElf);
  writeFile(scratch / "empty", "");
  EXPECT_FALSE(readElfObject(scratch / "empty").isElf);
  std::string bytes = readFile(selfPath());
  // Inside the header, inside the program headers, and before the dynamic
  // section's strings.
  for (size_t cut : {size_t{10}, size_t{40}, size_t{100}, size_t{600}}) {
    writeFile(scratch / "cut", bytes.substr(0, cut));
    EXPECT_THROW(readElfObject(scratch / "cut"), ToolError) << cut;
  }
}

TEST(ElfObject, MachinesAreNamedForMessages) {
  EXPECT_EQ(elfMachineName(ELF_MACHINE_X86_64), "x86-64");
  EXPECT_EQ(elfMachineName(ELF_MACHINE_AARCH64), "AArch64");
  EXPECT_EQ(elfMachineName(3, 1), "i386");
  EXPECT_EQ(elfMachineName(ELF_MACHINE_X86_64, 1), "32-bit x86-64");
  EXPECT_EQ(elfMachineName(9999), "machine 9999");
}

}  // namespace
}  // namespace zolvar::test

// What the loader reads of an ELF object: its machine, its interpreter field
// and the names in its dynamic section. Only headers, the dynamic segment
// and its string table are read; the object is never loaded or run.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr uint16_t ELF_MACHINE_AARCH64 = 183;

struct ElfObject {
  bool isElf = false;
  // 64-bit little-endian: the only layout whose contents are read further.
  bool readable = false;
  uint16_t machine = 0;
  unsigned char elfClass = 0;  // 1: 32-bit, 2: 64-bit
  uint16_t type = 0;           // ET_EXEC 2, ET_DYN 3, ...
  bool dynamic = false;        // has a dynamic segment
  bool hasInterpreter = false;
  uint64_t interpreterOffset = 0;  // of the PT_INTERP field in the file
  uint64_t interpreterSize = 0;    // the field's bytes, NUL included
  std::string interpreter;
  std::vector<std::string> needed;
  std::string soname;
  bool hasRpath = false;
  bool hasRunpath = false;
  std::string rpath;
  std::string runpath;

  // What the loader maps: an executable or shared object.
  bool loadable() const {
    return type == 2 || type == 3;
  }
  // A dynamic executable that names its loader (a shared library with its
  // own entry point, as libc.so.6, has a soname and is left alone).
  bool startsThroughLoader() const {
    return hasInterpreter && soname.empty();
  }
};

// Reads the object at path (following links). A file that is not ELF gives
// isElf false; throws ToolError "<path>: <reason>" for one that cannot be
// read or whose headers or dynamic section are cut short.
ElfObject readElfObject(const std::string& path);

// "x86-64", "AArch64", ... or "machine <number>", with "32-bit " before
// the name of a 32-bit object.
std::string elfMachineName(uint16_t machine, unsigned char elfClass = 2);

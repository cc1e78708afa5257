// The version record of a module file: the ELF section headers, the dynamic symbol table and
// its names are read from the file (never loaded) to find the record, whose texts are then
// looked up the way the version-resource calls look them up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "platform/win32/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path =
      quodeck::fuzz::WriteInput("bin/module.so", std::string_view(reinterpret_cast<const char*>(data), size));
  DWORD handle = 0;
  const DWORD length = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (length == 0) return 0;
  std::vector<char> block(length);
  if (!GetFileVersionInfoA(path.c_str(), handle, length, block.data())) std::abort();
  static const char* const kQueries[] = {
      "\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\FileVersion",
      "\\StringFileInfo\\040904B0\\ProductName", "\\StringFileInfo\\040904b0\\", "\\StringFileInfo\\",
  };
  for (const char* query : kQueries) {
    void* value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueA(block.data(), query, &value, &valueLength)) {
      // Every answer lies inside the block.
      const char* at = static_cast<const char*>(value);
      if (at < block.data() || at + valueLength > block.data() + block.size()) std::abort();
    }
  }
  return 0;
}

// A hive file of the registry stand-in, as a person may have edited it: read through every
// reader, then written once (a hive that did not parse must refuse the write and stay as it is).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "platform/registry/Store.h"
#include "platform/win32/Errors.h"

namespace reg = platform::registry;

namespace {

void Walk(const std::string& keyPath, int depth) {
  std::vector<std::string> names;
  if (reg::ListValueNames(reg::Hive::LocalMachine, keyPath, names) == 0) {
    for (const std::string& name : names) {
      reg::Value value;
      reg::GetValue(reg::Hive::LocalMachine, keyPath, name, value);
      reg::GetString(reg::Hive::LocalMachine, keyPath, name);
      reg::GetDword(reg::Hive::LocalMachine, keyPath, name);
    }
  }
  std::vector<std::string> subKeys;
  if (depth < 8 && reg::ListSubKeys(reg::Hive::LocalMachine, keyPath, subKeys) == 0) {
    for (const std::string& sub : subKeys) Walk(keyPath.empty() ? sub : keyPath + "\\" + sub, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = quodeck::fuzz::WriteInput("registry/HKEY_LOCAL_MACHINE.xml", bytes);
  // Setting the folder forgets the cached hive, so every input is read anew.
  reg::SetRegistryFolder(std::filesystem::path(quodeck::fuzz::ProcessFolder()) / "registry");

  Walk("", 0);
  reg::KeyExists(reg::Hive::LocalMachine, "SOFTWARE\\Zorbane\\Common Files");
  const DWORD written = reg::SetDword(reg::Hive::LocalMachine, "SOFTWARE\\Fuzz", "Runs", 1);
  if (written == ERROR_REGISTRY_CORRUPT) {
    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after != bytes) std::abort();
  }
  return 0;
}

// A hive file of the registry stand-in, as a person may have edited it: read through every
// reader, then written once (a hive that did not parse must refuse the write and stay as it is).
// Its first line, taken as a key path, is written to in another hive that starts empty: a path
// the store accepts names the same key once the hive is read again from its file (the value
// written there reads back).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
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
  const std::filesystem::path folder = std::filesystem::path(quodeck::fuzz::ProcessFolder()) / "registry";
  std::error_code ignored;
  std::filesystem::remove(folder / "HKEY_CLASSES_ROOT.xml", ignored);
  // Setting the folder forgets the cached hives, so every input is read anew.
  reg::SetRegistryFolder(folder);

  Walk("", 0);
  reg::KeyExists(reg::Hive::LocalMachine, "SOFTWARE\\Zorbane\\Common Files");
  const DWORD written = reg::SetDword(reg::Hive::LocalMachine, "SOFTWARE\\Fuzz", "Runs", 1);
  if (written == ERROR_REGISTRY_CORRUPT) {
    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after != bytes) std::abort();
  }

  const std::string keyPath = bytes.substr(0, std::min<std::size_t>(bytes.find('\n'), 128));
  const DWORD set = reg::SetString(reg::Hive::ClassesRoot, keyPath, "FuzzRoundTrip", "written");
  if (set != ERROR_SUCCESS && set != ERROR_BAD_PATHNAME && set != ERROR_ACCESS_DENIED) std::abort();
  if ((set == ERROR_BAD_PATHNAME) == reg::IsValidKeyPath(keyPath)) std::abort();
  if (set == ERROR_SUCCESS) {
    reg::SetRegistryFolder(folder);
    if (reg::GetString(reg::Hive::ClassesRoot, keyPath, "FuzzRoundTrip") != std::optional<std::string>("written")) {
      std::abort();
    }
  }
  return 0;
}

/*
 * Finds the files of loaded objects, either by walking the loader's list and comparing lower-cased
 * stems or by asking which object holds an address. The walk hands its state to the callback
 * through a Search on the caller's stack. Both lookups write fullPath only on success.
 */
#include "platform/win32/ModulePath.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "platform/text/ci_string.h"

namespace platform::win32 {
namespace {

// "/opt/QuodeckISAPI.so" becomes "quodeckisapi"; only the last extension goes, so "a.so.1" becomes
// "a.so".
std::string LowerStem(const std::string& name) {
  return quodeck::ToLowerAscii(std::filesystem::path(name).stem().string());
}

std::string ExecutablePath() {
  char buffer[PATH_MAX + 1] = {};
  // readlink writes no terminator, so the text is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct Search {
  std::string wanted;
  std::string found;
};

int Visit(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  std::string path = info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) path = ExecutablePath();  // the main program has no name here
  if (path.empty() || path.front() != '/') return 0;
  if (LowerStem(path) == search->wanted) {
    search->found = path;
    // A nonzero result ends the walk, so the first match wins.
    return 1;
  }
  return 0;
}

}  // namespace

bool FindLoadedModule(const std::string& logicalName, std::string& fullPath) {
  Search search;
  search.wanted = LowerStem(logicalName);
  if (search.wanted.empty()) return false;
  ::dl_iterate_phdr(Visit, &search);
  if (search.found.empty()) return false;
  fullPath = search.found;
  return true;
}

bool ModuleOfAddress(const void* address, std::string& fullPath) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) return false;
  std::string path = info.dli_fname;
  if (path.front() != '/') {
    char resolved[PATH_MAX] = {};
    if (!::realpath(path.c_str(), resolved)) return false;
    path = resolved;
  }
  fullPath = path;
  return true;
}

}  // namespace platform::win32

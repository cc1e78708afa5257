/*
 * Walks the loaded objects with dl_iterate_phdr, passing a Search through its data pointer, until
 * one file stem matches.
 */
#include "platform/win32/LoadedModules.h"

#include <link.h>
#include <strings.h>

#include <filesystem>

namespace platform::win32 {
namespace {

struct Search {
  const std::string* stem;
  std::string found;
};

int Visit(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  // The main program is usually listed with an empty name.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  std::filesystem::path path(info->dlpi_name);
  if (strcasecmp(path.stem().c_str(), search->stem->c_str()) == 0) {
    search->found = info->dlpi_name;
    // Nonzero stops the walk and becomes dl_iterate_phdr's result; zero there means no match.
    return 1;
  }
  return 0;
}

}  // namespace

bool FindLoadedModule(const std::string& stem, std::string& path) {
  Search search{&stem, {}};
  if (stem.empty() || ::dl_iterate_phdr(Visit, &search) == 0) return false;
  path = search.found;
  return true;
}

}  // namespace platform::win32

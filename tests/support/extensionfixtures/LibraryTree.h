// A fixture install tree with the built QuodeckISAPI.so in its place, as the host loads it: the
// settings files, the cache component registered, the library copied into
// <root>/Quodeck/bin/x64. The library finds the tree from its own path; the test binary's
// module-path resolver is left unset.
#pragma once

#include <filesystem>

#include "abi/ICacheComponent.h"
#include "common/FileSystem.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

// The library's path in `tree`.
inline std::filesystem::path PlaceLibrary(InstallTree& tree) {
  platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
  WriteSingletonTree(tree, SettingsTree::FixtureText("SWSettings.xml"));
  SetModulePathResolver(nullptr);
  const std::filesystem::path library = tree.QuodeckBin() / "QuodeckISAPI.so";
  std::filesystem::copy_file(InstallTree::BuildInstallDir() / "Quodeck" / "bin" / "x64" / "QuodeckISAPI.so", library,
                             std::filesystem::copy_options::overwrite_existing);
  return library;
}

}  // namespace quodeck::test

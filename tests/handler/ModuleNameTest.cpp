// The handler's logical module name is what finds the built Quodeck.so once it is loaded: the
// settings locate the install tree from it.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/FileSystem.h"
#include "handler/ModuleName.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;

TEST(HandlerModuleName, FindsTheLoadedLibraryFolder) {
  const fs::path library = quodeck::test::InstallTree::BuildInstallDir() / "Quodeck" / "bin" / "x64" / "Quodeck.so";
  ASSERT_TRUE(fs::exists(library)) << library;
  SetModulePathResolver(nullptr);
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  std::string folder;
  EXPECT_TRUE(GetModulePath(folder, quodeck::handler::kModuleLogicalName, 0));
  EXPECT_EQ(fs::weakly_canonical(folder), fs::weakly_canonical(library.parent_path()));
  std::string installRoot;
  EXPECT_TRUE(GetModulePath(installRoot, quodeck::handler::kModuleLogicalName, 3));
  EXPECT_EQ(fs::weakly_canonical(installRoot), fs::weakly_canonical(quodeck::test::InstallTree::BuildInstallDir()));
  ::dlclose(handle);
}

}  // namespace

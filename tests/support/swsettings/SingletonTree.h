// The files the extension's settings singleton needs in a fixture install tree: an empty
// module file that "quodeckISAPI.dll" resolves to, the settings file, the engine INI and a
// one-link criteria file. Undo the module-path resolver in TearDown
// (SetModulePathResolver(nullptr)).
#pragma once

#include <string>

#include "tests/support/installtree/InstallTree.h"

namespace quodeck::test {

void WriteSingletonTree(quodeck::test::InstallTree& tree, const std::string& settingsText);

}  // namespace quodeck::test

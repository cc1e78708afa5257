// The files the extension's settings singleton needs in a fixture install tree: an empty
// module file that "quodeckISAPI.dll" resolves to, the settings file, the engine INI and a
// one-link criteria file. Undo the module-path resolver in TearDown
// (SetModulePathResolver(nullptr)).
#pragma once

#include <string>

#include "tests/support/installtree/InstallTree.h"
#include "tests/support/swsettings/SettingsBuilder.h"

namespace quodeck::test {

void WriteSingletonTree(quodeck::test::InstallTree& tree, const std::string& settingsText);
// The same with the settings of `settings`, and its links when it has any (else the one link).
void WriteSingletonTree(quodeck::test::InstallTree& tree, const SettingsBuilder& settings);

}  // namespace quodeck::test

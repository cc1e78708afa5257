/*
 * Lays out a small install tree and points the module lookup at it, so that code which finds its
 * settings through its own module's path reads the test's files.
 */
#include "tests/support/swsettings/SingletonTree.h"

#include "common/FileSystem.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace quodeck::test {

void WriteSingletonTree(quodeck::test::InstallTree& tree, const std::string& settingsText) {
  tree.WriteFile("Quodeck/bin/x64/QuodeckISAPI.so", "");
  const std::string module = (tree.QuodeckBin() / "QuodeckISAPI.so").string();
  // The path is captured by value because the resolver outlives this call.
  SetModulePathResolver([module](const std::string& name, std::string& full) {
    if (name != "quodeckISAPI.dll") return false;
    full = module;
    return true;
  });
  tree.WriteFile("Quodeck/Settings/SWSettings.xml", settingsText);
  tree.WriteFile("Quodeck/Engine/ini/engine.ini", SettingsTree::FixtureText("engine.ini"));
  tree.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml",
                 R"(<SERVICEWORKERS><SW ID="3"><LINK CRITERIA_ID="1" SETTINGS_ID="2"/></SW></SERVICEWORKERS>)");
}

void WriteSingletonTree(quodeck::test::InstallTree& tree, const SettingsBuilder& settings) {
  WriteSingletonTree(tree, settings.Text());
  // Runs second so that it overwrites the default criteria file, which links criterion 1 to set 2.
  if (settings.HasLinks()) tree.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml", settings.LinksText());
}

}  // namespace quodeck::test

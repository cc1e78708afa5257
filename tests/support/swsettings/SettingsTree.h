// A temporary install tree for the settings tests:
//   <root>/Quodeck/Settings/SWSettings.xml   (the fixture "SWSettings.xml" of this folder)
//   <root>/Quodeck/Engine/ini/engine.ini     (the fixture "engine.ini"; setting 1 names it)
// The tree is removed when the object goes.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/files/TempDir.h"

namespace quodeck::test {

class SettingsTree {
 public:
  SettingsTree();
  ~SettingsTree();
  SettingsTree(const SettingsTree&) = delete;
  SettingsTree& operator=(const SettingsTree&) = delete;

  const std::filesystem::path& Root() const { return root_.path(); }
  std::string SettingsFile() const;
  std::string IniFile() const;

  // Replaces the settings file or the INI file with `text`.
  void WriteSettings(const std::string& text) const;
  void WriteIni(const std::string& text) const;

  // The text of a fixture file of this folder ("SWSettings.xml", "engine.ini").
  static std::string FixtureText(const std::string& name);

 private:
  TempDir root_{"settings"};
};

}  // namespace quodeck::test

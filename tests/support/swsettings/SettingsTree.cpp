/*
 * Fills a temporary directory with a settings file and an engine INI, then lets a test overwrite
 * either. The path constants serve both the writing and the returned paths, so the two agree.
 */
#include "tests/support/swsettings/SettingsTree.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quodeck::test {

namespace {

constexpr const char* kSettingsFile = "Quodeck/Settings/SWSettings.xml";
constexpr const char* kIniFile = "Quodeck/Engine/ini/engine.ini";

}  // namespace

SettingsTree::SettingsTree() {
  WriteSettings(FixtureText("SWSettings.xml"));
  WriteIni(FixtureText("engine.ini"));
}

SettingsTree::~SettingsTree() = default;

std::string SettingsTree::SettingsFile() const { return root_ / kSettingsFile; }
std::string SettingsTree::IniFile() const { return root_ / kIniFile; }

void SettingsTree::WriteSettings(const std::string& text) const { root_.Write(kSettingsFile, text); }
void SettingsTree::WriteIni(const std::string& text) const { root_.Write(kIniFile, text); }

std::string SettingsTree::FixtureText(const std::string& name) {
  // Binary mode keeps the fixture's line endings as they are.
  std::ifstream in(std::filesystem::path(QD_SWSETTINGS_FIXTURE_DIR) / name, std::ios::binary);
  // Thrown from the constructor, this fails the test at once instead of leaving it an empty
  // settings file.
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quodeck::test

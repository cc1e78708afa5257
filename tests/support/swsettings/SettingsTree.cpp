#include "tests/support/swsettings/SettingsTree.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quodeck::test {

namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

SettingsTree::SettingsTree() {
  static std::atomic<int> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("qd_settings_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ / "Quodeck" / "Settings");
  std::filesystem::create_directories(root_ / "Quodeck" / "Engine" / "ini");
  WriteSettings(FixtureText("SWSettings.xml"));
  WriteIni(FixtureText("engine.ini"));
}

SettingsTree::~SettingsTree() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string SettingsTree::SettingsFile() const { return (root_ / "Quodeck" / "Settings" / "SWSettings.xml").string(); }
std::string SettingsTree::IniFile() const { return (root_ / "Quodeck" / "Engine" / "ini" / "engine.ini").string(); }

void SettingsTree::WriteSettings(const std::string& text) const { WriteFile(SettingsFile(), text); }
void SettingsTree::WriteIni(const std::string& text) const { WriteFile(IniFile(), text); }

std::string SettingsTree::FixtureText(const std::string& name) {
  std::ifstream in(std::filesystem::path(QD_SWSETTINGS_FIXTURE_DIR) / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quodeck::test

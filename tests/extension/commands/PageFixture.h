// A test of the product's page builders over a settings object loaded from `settings` on a
// fixture install tree (SWSettings.xml, the engine INI, the criteria links) with the English
// resource library: what a page reads of settings and texts, without the singleton's start.
#pragma once

#include <gtest/gtest.h>

#include "common/FileSystem.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

// The settings of the post-processing tests: set 1 suppresses printing and alerts with 2; set 2
// converts PDF documents whole (engine 2, option 9 = 0); the general level has neither, so the
// defaults hold.
inline SettingsBuilder PostProcessSettings() {
  SettingsBuilder settings;
  settings.Set(1, "No printing").Item(65, "0", "printing allowed").Item(72, "2", "print alert");
  settings.Set(2, "Whole PDF documents").Engine(2, "PDF").Option(9, "0", "partial amount");
  return settings;
}

class PageFixture : public ::testing::Test {
 protected:
  explicit PageFixture(SettingsBuilder settings) : settingsText_(settings.Text()) {}

  void SetUp() override {
    WriteSingletonTree(tree_, settingsText_);
    ASSERT_TRUE(settings_.m_Resource.LoadModule((tree_.QuodeckResource() / "qdckres64.dll").string()));
    ASSERT_EQ(settings_.m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
  }
  void TearDown() override { SetModulePathResolver(nullptr); }

  InstallTree tree_;
  CQDGeneralSettings settings_;

 private:
  std::string settingsText_;
};

}  // namespace quodeck::test

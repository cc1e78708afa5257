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

// The engines the extension asks at its start to warm up (EngineWarmUp.h): each engine class the
// settings sets name, once, and none that is switched off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/pipeline/EngineWarmUp.h"
#include "extension/settings/CQDSettings.h"
#include "tests/support/swsettings/SettingsBuilder.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

TEST(EngineWarmUpTest, EachEngineClassOfTheSettingsOnceAndNoneSwitchedOff) {
  quodeck::test::SettingsBuilder builder;
  builder.Set(0).Engine(0).ClassId("{A}");
  builder.Set(0).Engine(2).ClassId("{B}").Enabled(true);
  builder.Set(0).Engine(6).ClassId("{A}");
  builder.Set(1).Engine(0).ClassId("{C}").Enabled(false);
  builder.Set(1).Engine(3).ClassId("{D}");
  builder.Set(1).Engine(4);  // names no class
  quodeck::test::SettingsTree tree;
  tree.WriteSettings(builder.Text());
  CQDSettings settings;
  ASSERT_EQ(settings.Load(tree.SettingsFile()), S_OK);
  EXPECT_EQ(quodeck::extension::EngineClassIds(*settings.Snapshot()), (std::vector<std::string>{"{A}", "{B}", "{D}"}));
}

}  // namespace

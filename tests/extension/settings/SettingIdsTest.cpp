#include <gtest/gtest.h>

#include <type_traits>

#include "extension/settings/SettingIds.h"

namespace {

// The two ids never convert into each other nor from a bare number.
static_assert(!std::is_convertible_v<EngineId, SettingsSetId>);
static_assert(!std::is_convertible_v<SettingsSetId, EngineId>);
static_assert(!std::is_convertible_v<int, EngineId>);
static_assert(!std::is_convertible_v<int, SettingsSetId>);

TEST(SettingIdTable, TypesAndDefaults) {
  struct Case {
    std::int32_t id;
    SettingType type;
    SettingLevel level;
    std::optional<std::int32_t> number;
    const char* text;
  };
  const Case cases[] = {
      {1, SettingType::Text, SettingLevel::General, std::nullopt, ""},
      {5, SettingType::Number, SettingLevel::Request, 0, ""},
      {7, SettingType::Text, SettingLevel::Set0, std::nullopt, "X-Quodeck"},
      {9, SettingType::Number, SettingLevel::Request, 30, ""},
      {13, SettingType::Number, SettingLevel::LogSet, 1048576, ""},
      {22, SettingType::Number, SettingLevel::Request, 0, ""},
      {32, SettingType::Number, SettingLevel::EngineMeasure, 1, ""},
      {42, SettingType::Text, SettingLevel::SetOnly, std::nullopt, ""},
      {53, SettingType::Number, SettingLevel::General, 40, ""},
      {65, SettingType::Number, SettingLevel::Request, 1, ""},
      {81, SettingType::Number, SettingLevel::General, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const SettingIdInfo* info = FindSettingIdInfo(c.id);
    ASSERT_NE(info, nullptr) << c.id;
    EXPECT_EQ(info->type, c.type) << c.id;
    EXPECT_EQ(info->level, c.level) << c.id;
    EXPECT_EQ(info->numberDefault, c.number) << c.id;
    EXPECT_EQ(info->textDefault, c.text) << c.id;
  }
  EXPECT_EQ(FindSettingIdInfo(8), nullptr);
  EXPECT_EQ(FindSettingIdInfo(1000), nullptr);
  EXPECT_EQ(FindSettingIdInfo(ID_TEMP_PATH)->keyName, "ID_TEMP_PATH");
  EXPECT_EQ(FindSettingIdInfo(ID_ENABLE_BANNED_LIST)->keyName, "ID_ENABLE_BANNED_LIST");
}

TEST(SettingIdTable, OnlyTheDebugCredentialsAreSecret) {
  std::size_t count = 0;
  const SettingIdInfo* table = SettingIdTable(count);
  ASSERT_GT(count, 50u);
  for (std::size_t i = 0; i < count; ++i) {
    const bool secret = table[i].id >= 68 && table[i].id <= 70;
    EXPECT_EQ(table[i].secret, secret) << table[i].id;
    EXPECT_EQ(IsSecretSetting(table[i].id), secret) << table[i].id;
  }
}

}  // namespace

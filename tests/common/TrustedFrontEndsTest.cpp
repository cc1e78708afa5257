#include "common/TrustedFrontEnds.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/Store.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace reg = platform::registry;

class TrustedFrontEndsTest : public ::testing::Test {
 protected:
  void SetUp() override { reg::SetRegistryFolder(dir_.path()); }
  void TearDown() override { reg::SetRegistryFolder({}); }
  void List(const std::string& text, DWORD type = REG_SZ) {
    ASSERT_EQ(reg::SetString(reg::Hive::LocalMachine, kTrustedFrontEndsKey, kTrustedFrontEndsValue, text, type), 0u);
  }
  quodeck::test::TempDir dir_{"frontends"};
};

TEST_F(TrustedFrontEndsTest, NobodyIsTrustedWithoutTheValue) {
  EXPECT_TRUE(ReadTrustedFrontEnds().empty());
  EXPECT_FALSE(IsTrustedFrontEnd("127.0.0.1"));
  List("");
  EXPECT_FALSE(IsTrustedFrontEnd("127.0.0.1"));
  EXPECT_FALSE(IsTrustedFrontEnd(""));
}

TEST_F(TrustedFrontEndsTest, AddressesCompareAsAddressesNotAsTexts) {
  List(" 10.0.0.1 ;;fe80::0:1; bogus ;::ffff:192.168.1.7;", REG_EXPAND_SZ);
  quodeck::test::LogCapture log;
  EXPECT_EQ(ReadTrustedFrontEnds().size(), 3u);
  EXPECT_TRUE(log.Contains("bogus"));
  struct Case {
    const char* remote;
    bool trusted;
  };
  const Case cases[] = {
      {"10.0.0.1", true},          {"::ffff:10.0.0.1", true},  {"010.0.0.1", false},  {"10.0.0.10", false},
      {"fe80::1", true},           {"FE80:0:0::1", true},      {"192.168.1.7", true}, {"10.0.0.2", false},
      {"bogus", false},            {"", false},                {"10.0.0.1 x", false}, {"::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTrustedFrontEnd(c.remote), c.trusted) << c.remote;
}

TEST_F(TrustedFrontEndsTest, AChangeCountsAtOnce) {
  List("10.0.0.1");
  EXPECT_TRUE(IsTrustedFrontEnd("10.0.0.1"));
  List("10.0.0.2");
  EXPECT_FALSE(IsTrustedFrontEnd("10.0.0.1"));
  EXPECT_TRUE(IsTrustedFrontEnd("10.0.0.2"));
}

}  // namespace

/*
 * Writes lists of front-end addresses into a registry kept in a temporary folder and asks whether
 * given remote addresses are trusted. The direct check reads the list anew at each call, so a test
 * changes the answer just by calling List again. TrustedFrontEndCheck puts that read off until it
 * is first converted to bool and then keeps the answer.
 */
#include "common/TrustedFrontEnds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/registry/Store.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace reg = platform::registry;

class TrustedFrontEndsTest : public ::testing::Test {
 protected:
  // Points the registry at the test's own folder. As a member, dir_ exists before SetUp and
  // outlives TearDown, so the folder is there for as long as the registry uses it.
  void SetUp() override { reg::SetRegistryFolder(dir_.path()); }
  void TearDown() override { reg::SetRegistryFolder({}); }
  // A failed assertion here returns from this helper only; the calling test goes on, though it is
  // marked as failed.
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
  // Blanks are trimmed and empty pieces skipped, which leaves four entries; "bogus" is logged and
  // dropped, so three remain. The REG_EXPAND_SZ type is read like REG_SZ.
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

TEST_F(TrustedFrontEndsTest, AnEntryThatIsNotAnAddressIsTracedAtEveryCheck) {
  List("10.0.0.1;bogus");
  for (int round = 0; round < 2; ++round) {
    // A new capture for each round keeps the first round's trace from satisfying the second.
    quodeck::test::LogCapture log;
    EXPECT_TRUE(IsTrustedFrontEnd("10.0.0.1"));
    EXPECT_TRUE(log.Contains("bogus")) << round;
  }
}

// The deferred check reads the list when first asked, and only then: what the list says at that
// moment decides, and a bool assigned outright replaces the deferred decision.
TEST_F(TrustedFrontEndsTest, ADeferredCheckIsDecidedWhenFirstAsked) {
  struct Case {
    const char* name;
    const char *listAtArrival, *listWhenAsked, *remote;
    std::optional<bool> assigned;  // assigned outright after the deferral
    bool trusted;
  };
  const Case cases[] = {
      {"listed when asked", "", "10.0.0.1", "10.0.0.1", std::nullopt, true},
      {"no longer listed when asked", "10.0.0.1", "10.0.0.2", "10.0.0.1", std::nullopt, false},
      {"not an address", "10.0.0.1", "10.0.0.1", "bogus", std::nullopt, false},
      {"empty address", "10.0.0.1", "10.0.0.1", "", std::nullopt, false},
      {"assigned false wins", "10.0.0.1", "10.0.0.1", "10.0.0.1", false, false},
      {"assigned true wins", "", "", "10.0.0.1", true, true},
  };
  for (const Case& c : cases) {
    List(c.listAtArrival);
    TrustedFrontEndCheck check;
    // Before anything is deferred or assigned, the check answers false.
    EXPECT_FALSE(check) << c.name;
    check.DecideLater(c.remote);
    if (c.assigned) check = *c.assigned;
    List(c.listWhenAsked);
    EXPECT_EQ(static_cast<bool>(check), c.trusted) << c.name;
    // Decided once: a later change of the list does not move this request's answer.
    List(c.trusted ? "" : c.remote);
    EXPECT_EQ(static_cast<bool>(check), c.trusted) << c.name;
  }
}

}  // namespace

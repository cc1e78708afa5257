// The criteria handle without a directory: the text cuts (header definitions, user-agent
// tokens), the address ranges, the start-up load of both files with the items it reads, and
// the criteria file's reloads (older date, busy lock, failed reload, the settings file that
// never reloads).
#include "filter/settings/CHandleCriteriaSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::LogCapture;
using quodeck::test::TempDir;
using tervalis::HeaderDefinition;

std::vector<std::string> Texts(const std::set<ci_string>& set) {
  std::vector<std::string> texts;
  for (const ci_string& value : set) texts.emplace_back(value.data(), value.size());
  return texts;
}

TEST(HeaderDefinitions, PiecesBecomeNameValueAndWholeText) {
  struct Case {
    std::string text;
    bool result;
    std::vector<HeaderDefinition> headers;
  } cases[] = {
      {"", false, {}},
      {"X-Frame-Options: DENY", true, {{"X-Frame-Options", "DENY", "X-Frame-Options: DENY"}}},
      // Leading blanks of the piece and of the name go; the value keeps its trailing blanks and
      // only its first blank is dropped.
      {"  X-A:  two ;X-B:x", true, {{"X-A", " two ", "X-A:  two "}, {"X-B", "x", "X-B:x"}}},
      // A blank that is the whole value stays.
      {"X-C: ", true, {{"X-C", " ", "X-C: "}}},
      // Only the first ":" separates.
      {"X-D: a:b", true, {{"X-D", "a:b", "X-D: a:b"}}},
      // Without ":" only the whole text is kept.
      {" NoColon", true, {{"", "", "NoColon"}}},
      // Empty pieces are skipped, not the end of the list.
      {";X-E: 1;;X-F: 2;", true, {{"X-E", "1", "X-E: 1"}, {"X-F", "2", "X-F: 2"}}},
  };
  for (const Case& c : cases) {
    std::vector<HeaderDefinition> headers;
    EXPECT_EQ(tervalis::ParseHeaderDefinitions(c.text, ";", headers), c.result) << c.text;
    EXPECT_EQ(headers, c.headers) << c.text;
  }
}

TEST(UserAgentTokens, CutAsBrowsersWriteTheirAgents) {
  struct Case {
    std::string agent;
    std::vector<std::string> tokens;  // in set order (case ignored)
  } cases[] = {
      // The text before "(" gives none; inside the pieces between ";", after it those between blanks.
      {"Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
       {"Gecko", "like", "rv:11.0", "Trident/7.0", "Windows NT 6.1", "WOW64"}},
      // A ")" inside the parentheses: they end at the first ") ".
      {"Mozilla/5.0 (X11; rv:2.0(x)) Gecko/20100101 Firefox/4.0", {"Firefox/4.0", "Gecko/20100101", "rv:2.0(x)", "X11"}},
      // No ") " at all: they end at the last ")".
      {"Agent (a; b)c(d)", {"a", "b)c(d"}},
      // The ")" ends the text.
      {"Agent (a; b)", {"a", "b"}},
      // No parentheses: the pieces between blanks.
      {"NSPlayer/12.0  WMFSDK/12.0", {"NSPlayer/12.0", "WMFSDK/12.0"}},
      // "(" without ")": no tokens.
      {"Broken (a; b", {}},
      {"", {}},
      {"()", {}},
      {"( ; ) ", {}},
  };
  for (const Case& c : cases) {
    std::set<ci_string> tokens;
    EXPECT_EQ(tervalis::UserAgentTokens(c.agent, tokens), !c.tokens.empty()) << c.agent;
    EXPECT_EQ(Texts(tokens), c.tokens) << c.agent;
  }
  std::set<ci_string> tokens;
  tervalis::UserAgentTokens("A (WOW64)", tokens);
  EXPECT_EQ(tokens.count(to_ci_string("wow64")), 1u);  // looked up ignoring case
}

TEST(TextCuts, LeadingBlanksAndCommonValues) {
  std::string text = " \t a b ";
  EXPECT_EQ(tervalis::TrimLeadingBlanks(text), "a b ");
  EXPECT_EQ(text, "a b ");
  std::string blanks = "   ";
  EXPECT_EQ(tervalis::TrimLeadingBlanks(blanks), "");
  const std::set<ci_string> a{to_ci_string("MSIE"), to_ci_string("Gecko"), to_ci_string("x")};
  const std::set<ci_string> b{to_ci_string("gecko"), to_ci_string("msie"), to_ci_string("y")};
  const std::vector<ci_string> both = tervalis::IntersectValueSets(a, b);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], to_ci_string("gecko"));
  EXPECT_EQ(both[1], to_ci_string("MSIE"));
}

TEST(FindIPRange, WholeAddressesOfOneFamily) {
  std::vector<IPRange> ranges{
      NormalizeIPRange({to_ci_string("10.0.0.1"), to_ci_string("10.0.5.100")}),
      NormalizeIPRange({to_ci_string("bogus"), to_ci_string("10.9.9.9")}),  // not valid: holds nothing
      NormalizeIPRange({to_ci_string("fe80::1"), to_ci_string("fe80::ff")}),
      NormalizeIPRange({to_ci_string("192.168.0.0"), to_ci_string("192.168.255.255")}),
  };
  struct Case {
    std::string address;
    int range;  // index of the range found; -1 none
  } cases[] = {
      {"10.0.3.7", 0},
      {"10.0.5.100", 0},
      {"10.0.0.1", 0},
      // A number-by-number test would refuse it (0 equals the start's, 200 lies outside 1-100);
      // as a whole address it lies inside.
      {"10.0.0.200", 0},
      {"10.0.5.101", -1},
      {"10.9.9.9", -1},
      {"fe80::80", 2},
      {"fe80::100", -1},
      {"::1", -1},  // an IPv6 client never matches an IPv4 range
      {"::ffff:10.0.3.7", 0},  // an IPv4-mapped address compares as IPv4
      {"192.168.1.1", 3},
  };
  for (const Case& c : cases) {
    IPAddress address;
    ASSERT_TRUE(ParseIPAddress(c.address, address)) << c.address;
    auto found = tervalis::FindIPRange(ranges, address);
    EXPECT_EQ(found == ranges.end() ? -1 : static_cast<int>(found - ranges.begin()), c.range) << c.address;
  }
  // An address that did not parse matches no range, even the default record's zeros.
  std::vector<IPRange> zeros{NormalizeIPRange({to_ci_string("0.0.0.0"), to_ci_string("255.255.255.255")})};
  EXPECT_EQ(tervalis::FindIPRange(zeros, IPAddress{}, false), zeros.end());
}

// A handle whose criteria file runs on a clock the test moves.
class TestHandle : public CHandleCriteriaSettings {
 public:
  TestHandle() {
    m_CriteriaSettings.SetClock([this] { return now_; });
  }
  void Advance(std::chrono::minutes minutes) { now_ += minutes; }
  int Interval() const { return m_CriteriaSettings.GetInterval(); }
  std::vector<std::int32_t> CriteriaIds() {
    return WithCriteria([](const CCriteriaSettings& file) { return file.IdOrder(); });
  }
  std::string SettingsItem(std::int32_t id) {
    return WithSettings([id](const CTervalisSettings& file) {
      std::string text = "<missing>";
      file.GetItemString(id, text);
      return text;
    });
  }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

std::string CriteriaFile(const std::string& generalItems, const std::vector<int>& ids) {
  std::string xml = "<?xml version=\"1.0\"?>\n<SETTINGS><GENERALSETTINGS>" + generalItems + "</GENERALSETTINGS>";
  for (int id : ids)
    xml += "<CRITERIA ID=\"" + std::to_string(id) + "\" VALUE=\"c" + std::to_string(id) + "\"/>";
  return xml + "</SETTINGS>\n";
}

std::string SettingsFile(const std::string& items) {
  return "<?xml version=\"1.0\"?>\n<SETTINGS><TERVALISSETTINGS>" + items + "</TERVALISSETTINGS></SETTINGS>\n";
}

std::string Item(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

class CriteriaHandleFiles : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.path().string() + "/"; }
  fs::path Criteria() const { return dir_ / "ZBCriteria.xml"; }
  // Writes the criteria file with a last-write time `age` before the previous one's (the
  // reload must not depend on the date moving forward).
  void RewriteCriteria(const std::string& text, std::chrono::minutes age = std::chrono::minutes(-1)) {
    const auto previous = fs::last_write_time(Criteria());
    dir_.Write("ZBCriteria.xml", text);
    fs::last_write_time(Criteria(), previous - age);
  }

  TempDir dir_{"criteria-handle"};
  LogCapture log_;
};

TEST_F(CriteriaHandleFiles, LoadReadsBothFilesAndTheirItems) {
  dir_.Write("ZBCriteria.xml", CriteriaFile(Item(81, "7"), {3, 1}));
  dir_.Write("TervalisSettings.xml",
             SettingsFile(Item(74, "0") + Item(78, "1") + Item(77, "NSPlayer;;msnbot") +
                          Item(82, "X-Frame-Options: DENY;Cache-Control: no-cache")));
  TestHandle handle;
  ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(Folder()))) << log_.Text();
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{3, 1}));
  EXPECT_FALSE(handle.RefreshEnabled());
  EXPECT_TRUE(handle.LeaveLoopbackAlone());
  EXPECT_EQ(handle.Interval(), 7);
  EXPECT_EQ(handle.IgnoredUserAgents(), (std::vector<std::string>{"NSPlayer", "msnbot"}));
  EXPECT_EQ(handle.HeaderDefinitions(),
            (std::vector<HeaderDefinition>{{"X-Frame-Options", "DENY", "X-Frame-Options: DENY"},
                                           {"Cache-Control", "no-cache", "Cache-Control: no-cache"}}));
  struct Case {
    std::string agent;
    bool passes;
  } agents[] = {
      {"NSPlayer/12.0 WMFSDK/12.0", false},
      {"Mozilla/5.0 (compatible; MSNBot/2.1)", false},  // fragments compare ignoring case
      {"Mozilla/5.0 (Windows NT 10.0)", true},
      {"", true},
  };
  for (const Case& c : agents) EXPECT_EQ(handle.CheckUserAgent(c.agent), c.passes) << c.agent;
  EXPECT_TRUE(log_.Contains("CheckUserAgent found <NSPlayer> in <NSPlayer/12.0 WMFSDK/12.0>"));

  // Without the items: refresh stays on, loopback requests are redirected, 15 minutes, no lists.
  TempDir plain("criteria-handle-plain");
  plain.Write("ZBCriteria.xml", CriteriaFile("", {1}));
  plain.Write("TervalisSettings.xml", SettingsFile(Item(74, "2")));
  TestHandle defaults;
  ASSERT_TRUE(SUCCEEDED(defaults.LoadSettings(plain.path().string() + "/"))) << log_.Text();
  EXPECT_TRUE(defaults.RefreshEnabled());
  EXPECT_FALSE(defaults.LeaveLoopbackAlone());
  EXPECT_EQ(defaults.Interval(), 15);
  EXPECT_TRUE(defaults.IgnoredUserAgents().empty());
  EXPECT_TRUE(defaults.HeaderDefinitions().empty());
  EXPECT_TRUE(defaults.CheckUserAgent("NSPlayer"));
}

TEST_F(CriteriaHandleFiles, AFailingCriteriaFileSkipsTheSettingsFile) {
  dir_.Write("TervalisSettings.xml", SettingsFile(Item(77, "NSPlayer")));
  TestHandle missing;
  EXPECT_EQ(missing.LoadSettings(Folder()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.SettingsItem(77), "<missing>");
  EXPECT_TRUE(missing.CheckUserAgent("NSPlayer"));
  EXPECT_TRUE(log_.Contains("CHandleCriteriaSettings::LoadSettings failed to load LoadCriteria " + Folder() +
                            "ZBCriteria.xml"));

  dir_.Write("ZBCriteria.xml", "<SETTINGS><GENERALSETTINGS>");  // not well-formed
  TestHandle broken;
  EXPECT_TRUE(FAILED(broken.LoadSettings(Folder())));
  EXPECT_EQ(broken.SettingsItem(77), "<missing>");

  // The criteria file loads, the settings file is missing: its failure is returned.
  dir_.Write("ZBCriteria.xml", CriteriaFile("", {1}));
  fs::remove(dir_ / "TervalisSettings.xml");
  TestHandle noSettings;
  EXPECT_TRUE(FAILED(noSettings.LoadSettings(Folder())));
  EXPECT_TRUE(log_.Contains("CHandleCriteriaSettings::LoadSettings failed to load LoadTervalisSettings " + Folder() +
                            "TervalisSettings.xml"));
}

TEST_F(CriteriaHandleFiles, RefreshReloadsTheCriteriaFileOnAnyNewDate) {
  dir_.Write("ZBCriteria.xml", CriteriaFile(Item(81, "1"), {1}));
  dir_.Write("TervalisSettings.xml", SettingsFile(Item(77, "NSPlayer")));
  TestHandle handle;
  ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(Folder()))) << log_.Text();

  // Within the interval nothing is looked at.
  RewriteCriteria(CriteriaFile(Item(81, "1"), {2}));
  bool changed = true;
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{1}));

  // After it, a date older than the loaded one is a change too.
  handle.Advance(std::chrono::minutes(2));
  EXPECT_EQ(handle.Refresh(changed), S_OK) << log_.Text();
  EXPECT_TRUE(changed);
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{2}));

  // The same date again: no change.
  handle.Advance(std::chrono::minutes(2));
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);

  // "TervalisSettings.xml" is read once: a new one changes nothing.
  dir_.Write("TervalisSettings.xml", SettingsFile(Item(77, "Other")));
  RewriteCriteria(CriteriaFile(Item(81, "1"), {3}));
  handle.Advance(std::chrono::minutes(2));
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(handle.SettingsItem(77), "NSPlayer");
  EXPECT_FALSE(handle.CheckUserAgent("NSPlayer"));
  EXPECT_TRUE(handle.CheckUserAgent("Other"));
}

TEST_F(CriteriaHandleFiles, ABusyLockSkipsTheReloadAndTheNextRefreshDoesIt) {
  dir_.Write("ZBCriteria.xml", CriteriaFile(Item(81, "1"), {1}));
  dir_.Write("TervalisSettings.xml", SettingsFile(""));
  TestHandle handle;
  ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(Folder()))) << log_.Text();
  RewriteCriteria(CriteriaFile(Item(81, "1"), {2}));
  handle.Advance(std::chrono::minutes(2));

  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    handle.SettingsLock().Lock();
    locked.set_value();
    release.get_future().wait();
    handle.SettingsLock().Unlock();
  });
  locked.get_future().wait();
  bool changed = false;
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  release.set_value();
  holder.join();
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(log_.Contains("CHandleCriteriaSettings::Refresh was necessary but Critical Section was locked and "
                            "skipped Refresh"));

  // No new date and no time passed: the skipped reload is due all the same.
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
}

TEST_F(CriteriaHandleFiles, AFailedReloadKeepsTheCriteriaAndIsTriedAgain) {
  dir_.Write("ZBCriteria.xml", CriteriaFile(Item(81, "1"), {1}));
  dir_.Write("TervalisSettings.xml", SettingsFile(""));
  TestHandle handle;
  ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(Folder()))) << log_.Text();

  RewriteCriteria("<SETTINGS><CRITERIA ID=\"2\">");
  bool changed = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    handle.Advance(std::chrono::minutes(2));
    EXPECT_TRUE(FAILED(handle.Refresh(changed))) << attempt;
    EXPECT_TRUE(changed);
    EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{1}));
  }
  EXPECT_TRUE(log_.Contains("CHandleCriteriaSettings::Refresh CriteriaSettings failed to Refresh the settings"));

  RewriteCriteria(CriteriaFile(Item(81, "1"), {4}));
  handle.Advance(std::chrono::minutes(2));
  EXPECT_EQ(handle.Refresh(changed), S_OK) << log_.Text();
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{4}));

  // A file that is gone: the check fails and the criteria stay.
  fs::remove(Criteria());
  handle.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(FAILED(handle.Refresh(changed)));
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{4}));
  EXPECT_TRUE(log_.Contains("CHandleCriteriaSettings::Refresh CheckForRefresh failed"));
}

TEST_F(CriteriaHandleFiles, RefreshSwitchedOffLooksAtNothing) {
  dir_.Write("ZBCriteria.xml", CriteriaFile(Item(81, "1"), {1}));
  dir_.Write("TervalisSettings.xml", SettingsFile(Item(74, "0")));
  TestHandle handle;
  ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(Folder())));
  RewriteCriteria(CriteriaFile(Item(81, "1"), {2}));
  handle.Advance(std::chrono::minutes(60));
  bool changed = true;
  EXPECT_EQ(handle.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);  // untouched
  EXPECT_EQ(handle.CriteriaIds(), (std::vector<std::int32_t>{1}));
}

}  // namespace

/*
 * Checks four services the settings code offers: numbering requests, refusing reserved path names,
 * deciding on a UNC server, and loading page texts. The tests share no state, as each builds its
 * own counter, settings object or resource. Only the page texts need something from outside, the
 * resource library in the build's install tree.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingsServices.h"

namespace {

TEST(RequestCounter, CountsFromOneAndWraps) {
  CRequestCounter counter;
  EXPECT_EQ(counter.GetNext(), 1);
  EXPECT_EQ(counter.GetNext(), 2);
  // Set takes the number last given out, not the next one: after 41 comes 42. So the largest value
  // less one still yields the largest, and the call after that starts again at 1, never at zero or
  // a negative number.
  counter.Set(41);
  EXPECT_EQ(counter.GetNext(), 42);
  counter.Set(std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(counter.GetNext(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(counter.GetNext(), 1);
}

TEST(RequestCounter, EveryThreadGetsItsOwnValues) {
  CRequestCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.GetNext();
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads took 1000 values each, so the next is 4001 only if no increment was lost between
  // them.
  EXPECT_EQ(counter.GetNext(), 4001);
}

TEST(ReservedPathNames, Components) {
  // The names the singleton's construction enters (InitReservedNames).
  const CQDGeneralSettings settings;
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"\\\\srv\\share\\con.txt", false},  {"\\\\srv\\share\\LPT1\\x.doc", false},
      {"\\\\srv\\share\\icon\\a.doc", true}, {"\\\\srv\\share\\COM10.doc", true},
      {"/srv/share/..x", true}, {"/srv/share/...x", false},             {"/srv/share/clocks$.x", false},
      {"\\\\srv\\share\\..\\x.doc", false},  {"/srv/share/..x", true}, {"/srv/share/...x", false},
      {"/srv/share/com3.", false},           {"/srv/share/COM", true},
      {"/srv/share/nul/", false},            {"/srv/share/PRNT.doc", true},
      {"", true},                            {"/srv/share/a..b/c.doc", true},
  };
  // Whole components are compared, without regard to case or extension: con.txt is refused, while
  // icon and COM10.doc pass.
  for (const Case& c : cases) EXPECT_EQ(settings.CheckReservedNames(c.path), c.allowed) << c.path;
}

TEST(UNCAccessServer, ListsThenTheUnknownServerAction) {
  const std::vector<ci_string> blocked{"evil", "both"};
  const std::vector<ci_string> allowed{"Files01", "both"};
  struct Case {
    const char* server;
    int action;
    bool read;
    bool allowed;
  } cases[] = {
      {"EVIL", 0, true, false},      {"both", 0, true, false},  // the blocked list first
      {"files01", -1, true, true},   {"unknown", -1, true, false},
      {"unknown", 0, true, true},    {"files01", 0, false, false},  // unread configuration
  };
  // Action 0 admits a server on neither list and -1 refuses it; an unread configuration refuses
  // even the listed files01.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckUNCAccessServer(c.server, blocked, allowed, c.action, c.read), c.allowed)
        << c.server << " " << c.action << " " << c.read;
  }
}

TEST(PageTexts, FallBackToEnglish) {
  CResource resource;
  ASSERT_TRUE(resource.LoadModule(std::string(QD_BINARY_DIR) + "/install/Quodeck/Resource/qdckres64.dll"));
  std::u16string english, other;
  ASSERT_TRUE(LoadStringWithFallback(resource, 440, english, CResource::kEnglish));
  EXPECT_FALSE(english.empty());
  // A language the library has no texts in gets the English text.
  EXPECT_TRUE(LoadStringWithFallback(resource, 440, other, 0x0419));
  EXPECT_EQ(other, english);
  std::u16string missing;
  EXPECT_FALSE(LoadStringWithFallback(resource, 999999, missing, 0x0419));
}

}  // namespace

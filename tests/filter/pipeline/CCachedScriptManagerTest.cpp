// The cached-script manager over the registry stand-in, with a clock the test moves, and the
// decorator's names and folders.
#include "filter/pipeline/CCachedScriptManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/Store.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace reg = platform::registry;

constexpr const char* kKey = "Software\\Zorbane\\Setup";

// Each test has its own registry folder and its own clock. The clock values are held by shared
// pointers, so a manager made earlier sees each later change.
class CachedScriptManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { reg::SetRegistryFolder(dir_.path()); }
  // Runs before the members are destroyed, so the registry no longer points at dir_ when that
  // folder object goes away.
  void TearDown() override { reg::SetRegistryFolder({}); }

  // A manager on the test's clock; its local time is 15 March 2010, 14:07 ("COOHB") unless
  // the test changed it.
  std::unique_ptr<CCachedScriptManager> Make() {
    // The callbacks capture copies of the shared pointers instead of the fixture, which keeps the
    // clock alive for as long as the manager holds them.
    auto seconds = seconds_;
    auto local = local_;
    return std::make_unique<CCachedScriptManager>(CCachedScriptManager::Clock{
        [seconds] { return seconds->load(); },
        [local](ScriptHashTime& time) {
          // An empty optional stands for a system that cannot give its local time.
          if (!local->has_value()) return false;
          time = **local;
          return true;
        }});
  }
  // The seconds may be negative: Advance(1, -59) moves the clock by one second.
  void Advance(std::int64_t minutes, std::int64_t seconds = 0) { *seconds_ += minutes * 60 + seconds; }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void SetHash(const std::string& text, DWORD type = REG_SZ) {
    ASSERT_EQ(reg::SetString(reg::Hive::LocalMachine, kKey, "CsmHash", text, type), 0u);
  }
  void SetInterval(DWORD minutes) { ASSERT_EQ(reg::SetDword(reg::Hive::LocalMachine, kKey, "CsmRefreshInterval", minutes), 0u); }
  std::optional<std::string> StoredHash() { return reg::GetString(reg::Hive::LocalMachine, kKey, "CsmHash"); }

  quodeck::test::TempDir dir_{"csm"};
  // Atomic because the thread test moves the clock while other threads read it.
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ = std::make_shared<std::atomic<std::int64_t>>(1000000);
  std::shared_ptr<std::optional<ScriptHashTime>> local_ =
      std::make_shared<std::optional<ScriptHashTime>>(ScriptHashTime{3, 15, 14, 7, 2010});
};

TEST(CachedScriptHash, IsMadeFromTheLocalTime) {
  struct Case {
    std::optional<ScriptHashTime> local;
    const char* hash;
  };
  // Each character encodes one number: month - 1, day - 1, hour, minute and year modulo 7. For 15
  // March 2010, 14:07 these are 2, 14, 14, 7 and 1, which gives C, O, O, H, B. Digits and small
  // letters follow the capitals, so 30 is "4" and 59 is "x".
  const Case cases[] = {
      {ScriptHashTime{3, 15, 14, 7, 2010}, "COOHB"},
      {ScriptHashTime{1, 1, 0, 0, 2016}, "AAAAA"},  // 2016 is a multiple of 7
      {ScriptHashTime{12, 31, 23, 59, 2022}, "L4XxG"},
      {ScriptHashTime{13, 61, 60, -1, 2010}, "MAAAB"},  // indexes above 59 or below 0 give A
      {std::nullopt, "AAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    // A null pointer means there is no local time, and the hash is then all A.
    EXPECT_EQ(MakeScriptHash(c.local ? &*c.local : nullptr), c.hash);
  }
}

TEST_F(CachedScriptManagerTest, InitKeepsAFiveCharacterHashAndReplacesAnyOther) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no value
    DWORD type;
    int created;
    const char* hash;  // the decorator's and the registry's afterwards
  };
  // Length alone decides: five characters are kept as they are, even in an expandable value, while
  // shorter, longer, empty or absent ones are replaced by a hash of the current time.
  const std::vector<Case> cases = {
      {"no value", std::nullopt, REG_SZ, 1, "COOHB"},
      {"five characters", "QWERT", REG_SZ, 0, "QWERT"},
      {"five characters, expandable", "ZXCVB", REG_EXPAND_SZ, 0, "ZXCVB"},
      {"four characters", "ABCD", REG_SZ, 1, "COOHB"},
      {"six characters", "ABCDEF", REG_SZ, 1, "COOHB"},
      {"empty", "", REG_SZ, 1, "COOHB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kKey), 0u);
    // The value of the previous case is still in the store and would hide the "no value" case.
    reg::DeleteValue(reg::Hive::LocalMachine, kKey, "CsmHash");
    if (c.stored) SetHash(*c.stored, c.type);
    *local_ = ScriptHashTime{3, 15, 14, 7, 2010};
    auto manager = Make();
    // The constructor already made COOHB from the same clock. This other hash makes sure that a
    // COOHB seen afterwards was set by LoadOrCreateHash.
    manager->Decorator().SetHash("CTORH");
    // Neither 0 nor 1, so the check below also shows that the output is written when nothing was
    // created.
    int created = -1;
    EXPECT_EQ(manager->LoadOrCreateHash(&created), 0u);
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(manager->Decorator().GetHash(), c.hash);
    EXPECT_EQ(manager->GetDecoration(), std::string(c.hash) + "zb_");
    reg::Value value;
    ASSERT_EQ(reg::GetValue(reg::Hive::LocalMachine, kKey, "CsmHash", value), 0u);
    EXPECT_EQ(value.text, c.hash);
    // A kept hash keeps its value type; a new one is written as REG_SZ.
    EXPECT_EQ(value.type, c.created ? REG_SZ : c.type);

    auto fresh = Make();
    EXPECT_EQ(fresh->Init(), 0u);
    EXPECT_TRUE(fresh->IsInitialized());
    EXPECT_EQ(fresh->Decorator().GetHash(), c.hash);  // a stored valid hash is only read
  }
}

TEST_F(CachedScriptManagerTest, WithoutTheKeyNothingIsStoredAndTheFirstHashStays) {
  *local_ = ScriptHashTime{1, 2, 3, 4, 2010};
  auto manager = Make();
  EXPECT_EQ(manager->Decorator().GetHash(), "ABDEB");  // made at construction
  *local_ = ScriptHashTime{3, 15, 14, 7, 2010};
  // The clock has moved on, so a newly made hash would be COOHB. ABDEB staying in place shows that
  // the failed load did not touch the decorator.
  int created = -1;
  EXPECT_EQ(manager->LoadOrCreateHash(&created), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(created, 0);
  EXPECT_EQ(manager->Init(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(manager->Decorator().GetHash(), "ABDEB");
  // Neither call may create the key as a side effect.
  EXPECT_FALSE(reg::KeyExists(reg::Hive::LocalMachine, kKey));
}

TEST_F(CachedScriptManagerTest, TheIntervalIsAtLeastOneMinuteAndFifteenByDefault) {
  struct Case {
    const char* name;
    std::optional<DWORD> minutes;
    bool asText;
    std::int32_t interval;
  };
  // Zero and a value of the wrong type both fall back to 15; the text "30" is not converted to a
  // number.
  const std::vector<Case> cases = {
      {"no value", std::nullopt, false, 15}, {"0", 0u, false, 15}, {"1", 1u, false, 1},
      {"30", 30u, false, 30},                {"a text", 30u, true, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a valid hash under the key, which must exist for Init to succeed.
    SetHash("QWERT");
    reg::DeleteValue(reg::Hive::LocalMachine, kKey, "CsmRefreshInterval");
    if (c.minutes && c.asText) {
      ASSERT_EQ(reg::SetString(reg::Hive::LocalMachine, kKey, "CsmRefreshInterval", std::to_string(*c.minutes)), 0u);
    } else if (c.minutes) {
      SetInterval(*c.minutes);
    }
    auto manager = Make();
    EXPECT_EQ(manager->Init(), 0u);
    EXPECT_EQ(manager->RefreshIntervalMinutes(), c.interval);
  }
}

// The registry is read again only once more whole minutes than the interval have passed since
// the last read, counted in total minutes (an hour and more included).
TEST_F(CachedScriptManagerTest, RefreshPicksUpAChangeAfterTheInterval) {
  struct Case {
    const char* name;
    DWORD interval;
    std::int64_t earlyMinutes;  // no re-read yet
    std::int64_t dueMinutes;    // re-read
  };
  // The last two cases would go wrong if only the minute of the hour were compared: 61 minutes
  // would count as 1, and 150 minutes as 30, which is not more than the interval of 30.
  const std::vector<Case> cases = {
      {"2 minutes", 2, 2, 3},
      {"15 minutes by default (0 is ignored)", 0, 15, 16},
      {"59 minutes, past the hour", 59, 59, 61},
      {"past two hours", 30, 30, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHash("QWERT");
    SetInterval(c.interval);
    auto manager = Make();
    ASSERT_EQ(manager->Init(), 0u);
    // Written behind the manager's back after Init; it keeps serving QWERT until a refresh is due.
    SetHash("ASDFG");
    int created = -1;
    // One second short of the next minute: with an interval of 2, 179 seconds have passed, which
    // is 2 whole minutes and not yet more than 2.
    Advance(c.earlyMinutes, 59);
    EXPECT_EQ(manager->Refresh(&created), 0u);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(manager->Decorator().GetHash(), "QWERT");
    // Takes back the 59 seconds, so the total since the last read is exactly dueMinutes; in the
    // first case one more second makes 180 and the read is due.
    Advance(c.dueMinutes - c.earlyMinutes, -59);
    EXPECT_EQ(manager->Refresh(&created), 0u);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(manager->Decorator().GetHash(), "ASDFG");
    // The next re-read is counted from this one.
    ASSERT_EQ(reg::DeleteValue(reg::Hive::LocalMachine, kKey, "CsmHash"), 0u);
    // The value is gone, but the last read has just happened, so the registry is not looked at and
    // the hash stays.
    EXPECT_EQ(manager->Refresh(&created), 0u);
    EXPECT_EQ(manager->Decorator().GetHash(), "ASDFG");
    Advance(c.dueMinutes);
    *local_ = ScriptHashTime{1, 2, 3, 4, 2010};
    // Now the read is due and finds no value, so a hash is made from the changed local time and
    // stored.
    EXPECT_EQ(manager->Refresh(&created), 0u);
    EXPECT_EQ(created, 1);  // a deleted value is made again
    EXPECT_EQ(manager->Decorator().GetHash(), "ABDEB");
    EXPECT_EQ(StoredHash(), "ABDEB");
    *local_ = ScriptHashTime{3, 15, 14, 7, 2010};
  }
}

// Threads refresh and read the decoration at once: one thread wins each due refresh, every
// reader sees a whole hash.
TEST_F(CachedScriptManagerTest, ReadersSeeAWholeHashWhileRefreshesRun) {
  SetHash("QWERT");
  SetInterval(1);
  auto manager = Make();
  // Done before the threads start, so the first decoration any of them reads is already QWERT.
  ASSERT_EQ(manager->Init(), 0u);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Thread 0 alone changes the registry, on every tenth pass and with alternating hashes.
        // Moving the clock by 2 minutes against an interval of 1 makes a refresh due for whichever
        // thread comes first.
        if (t == 0 && i % 10 == 0) {
          SetHash(i % 20 == 0 ? "ASDFG" : "QWERT");
          Advance(2);
        }
        int created = 0;
        manager->Refresh(&created);
        std::string decoration = manager->GetDecoration();
        // Anything but the two stored hashes counts as torn, including a whole but newly made one,
        // since a refresh must never find the stored value invalid here.
        if (decoration != "QWERTzb_" && decoration != "ASDFGzb_") torn = true;
      }
    });
  }
  // The flag is final only after all threads have been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn);
}

TEST(CachedScriptDecorator, NamesAndFoldersWithTheHashCOOHB) {
  CCachedScriptDecorator decorator("COOHB");
  EXPECT_EQ(decorator.GetHash(), "COOHB");
  EXPECT_EQ(decorator.GetPrefix(), "zb_");
  EXPECT_EQ(decorator.GetDecoration(), "COOHBzb_");
  EXPECT_EQ(decorator.GetDecoratedFolder(), "COOHBzb_/");
  EXPECT_EQ(decorator.DecorateName("x.js"), "COOHBzb_x.js");

  struct Name {
    const char* name;
    bool decorated;
    const char* stripped;
  };
  // IsDecorated looks for "zb_" after the first five characters, matching case and accepting any
  // hash. StripHash cuts five characters from any longer name, decorated or not: "zb_.js" becomes
  // "s", while "COOHB" is not longer than five and stays whole.
  const Name names[] = {
      {"COOHBzb_x.js", true, "zb_x.js"}, {"AAAAAzb_x.js", true, "zb_x.js"},  // an earlier hash
      {"coohbZB_x.js", false, "ZB_x.js"}, {"zb_.js", false, "s"},
      {"COOHBzb_", true, "zb_"},          {"COOHBzb", false, "zb"},
      {"COOHB", false, "COOHB"},          {"", false, ""},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(decorator.IsDecorated(n.name), n.decorated);
    EXPECT_EQ(decorator.StripHash(n.name), n.stripped);
  }

  struct Url {
    const char* url;
    bool hasFolder;
    const char* plain;
  };
  // Behind the zbscripts folder the decorated folder vanishes completely; elsewhere "zb_" is left
  // in front of the file name. An empty result means refusal: cutting both folders out of
  // "/.COOHBzb_/.COOHBzb_//x.js" would leave "/../x.js", a step up to the parent folder.
  const Url urls[] = {
      {"/owa/zbscripts/COOHBzb_/x.js", true, "/owa/zbscripts/x.js"},
      {"/owa/COOHBzb_/x.js", true, "/owa/zb_x.js"},
      {"/OWA/ZBScripts/coohbZB_/x.js", true, "/OWA/ZBScripts/x.js"},  // ignoring case
      {"/owa/COOHBzb_/a/COOHBzb_/x.js", true, "/owa/zb_a/zb_x.js"},  // every occurrence
      {"/owa/AAAAAzb_/x.js", false, "/owa/AAAAAzb_/x.js"},            // another hash's folder
      {"COOHBzb_/", false, "zb_"},                                     // not longer than the folder
      {"/owa/x.js", false, "/owa/x.js"},
      // Dots around the folder would join into a ".." segment: refused.
      {"/owa/zbscripts/.COOHBzb_/.COOHBzb_//x.js", true, ""},
      {"/owa/zbscripts/.COOHBzb_/.coohbZB_//x.js", true, ""},
      {"/owa/zbscripts/x/.COOHBzb_/.", true, ""},
      {"/owa/zbscripts/.COOHBzb_/.x.js", true, "/owa/zbscripts/..x.js"},  // no segment of its own
      {"/owa/zbscripts/../COOHBzb_/x.js", true, ""},
  };
  for (const Url& u : urls) {
    SCOPED_TRACE(u.url);
    EXPECT_EQ(decorator.HasDecoratedFolder(u.url), u.hasFolder);
    EXPECT_EQ(decorator.RemoveDecoratedFolder(u.url), u.plain);
  }

  // The folder check follows the current hash only, so COOHB's folder stops matching as soon as
  // the hash changes.
  decorator.SetHash("QWERT");
  EXPECT_EQ(decorator.GetDecoration(), "QWERTzb_");
  EXPECT_FALSE(decorator.HasDecoratedFolder("/owa/COOHBzb_/x.js"));
}

TEST(CachedScriptDecorator, TheManagerOfTheProcessIsOne) {
  CCachedScriptManager* manager = GetCachedScriptManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(GetCachedScriptManager(), manager);
  // Only the length is checked, because the hash of the process-wide manager depends on the real
  // clock or registry.
  EXPECT_EQ(manager->Decorator().GetHash().size(), 5u);
}

}  // namespace

// The menu command: its parameter checks and language choice, the menu pages of both looks and
// the three premium layouts against golden files (the whole answer: header block and page),
// the print, track-changes and comments rules, hostile build and theme values, and the command
// driven end to end through the intake's driver.
#include "extension/commands/CQDCMDStateMenu.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "common/FileSystem.h"
#include "extension/commands/MenuPage.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/extension/commands/CommandFixture.h"
#include "tests/extension/pipeline/ViewRequest.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace {

using quodeck::extension::AddButtonMenu;
using quodeck::extension::CQDCMDStateMenu;
using quodeck::extension::MenuLayout;
using quodeck::extension::MenuLayoutOf;
using quodeck::test::LogCapture;
using quodeck::test::ViewRequest;

// Settings sets: 1 without setting 65 (printing allowed by default), 2 with 65 = 0, 3 with
// 65 = 1. Each set has the same engines:
//   engine 1: track changes on (227 = 1), comments block on (10 = 1)
//   engine 2: track changes off, comments block on
//   engine 3: track changes on, comments block off (10 = 0)
//   engine 4: no options at all
// Criterion 1 links to set 1.
quodeck::test::SettingsBuilder MenuSettings() {
  quodeck::test::SettingsBuilder settings;
  for (auto [id, descr, print] : {std::tuple{1, "print by default", ""}, std::tuple{2, "no printing", "0"},
                                  std::tuple{3, "printing", "1"}}) {
    quodeck::test::SettingsBuilder::SetSettings& set = settings.Set(id, descr);
    set.Engine(1, "tracked").Option(227, "1", "tc").Option(10, "1", "cs");
    set.Engine(2, "comments").Option(227, "0", "tc").Option(10, "1", "cs");
    set.Engine(3, "tracked only").Option(227, "1", "tc").Option(10, "0", "cs");
    set.Engine(4, "bare").Extensions("txt;");
    if (*print != '\0') set.Item(65, print, "print");
  }
  return settings;
}

std::string GoldenPath(const std::string& name) {
  return std::string(QD_SOURCE_DIR) + "/tests/extension/commands/golden/menu/" + name;
}

// The answer against its golden file. QD_WRITE_GOLDEN=1 (re)writes the file instead: review the
// difference before committing it.
void ExpectGolden(const std::string& name, const std::string& answer) {
  if (std::getenv("QD_WRITE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name), std::ios::binary) << answer;
    return;
  }
  EXPECT_EQ(answer, quodeck::test::ReadFileText(GoldenPath(name))) << name;
}

class CQDCMDStateMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quodeck::test::WriteSingletonTree(tree_, MenuSettings());
    settings_.FillLocaleTable();
    settings_.FillSupportedLanguages();
    ASSERT_TRUE(settings_.m_Resource.LoadModule(
        (quodeck::test::InstallTree::BuildInstallDir() / "Quodeck" / "Resource" / "qdckres64.dll").string()));
    ASSERT_EQ(settings_.m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
    settings_.m_nExchangeVersion = 0;
    settings_.m_nExchangeMinor = -1;
  }
  void TearDown() override { SetModulePathResolver(nullptr); }

  // A menu request of alice's in settings set `set`.
  std::unique_ptr<ViewRequest> Request(const std::string& query, std::int32_t set = 1) {
    auto request = std::make_unique<ViewRequest>(&settings_, "QUODECK\\alice", query);
    request->record.nCommand = kCommandMenu;
    request->info->m_nSettingID = set;
    return request;
  }

  // Validates and processes a request as the driver does; the answer sent.
  std::string Menu(ViewRequest& request) {
    CQDCMDStateMenu state;
    EXPECT_TRUE(state.ValidateRequest(*request.info));
    EXPECT_TRUE(state.ProcessRequest(*request.info));
    return request.Sent();
  }

  quodeck::test::InstallTree tree_;
  CQDGeneralSettings settings_;
};

bool Has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST_F(CQDCMDStateMenuTest, PagesOfBothLooksAndTheThreePremiumLayoutsMatchTheirGoldenFiles) {
  struct Case {
    const char* golden;
    const char* query;
    std::int32_t set;
    int exchangeVersion;
    int exchangeMinor;
    bool internetExplorer;
  } cases[] = {
      // Sprite layout: every link, track changes with text 205, comments with its box checked,
      // printing allowed by default (no setting 65).
      {"premium-sprite.txt", "cmd=menu&AB3t54Ne=123456&Eng=1&bld=14.1.218&thm=base&prexp=1", 1, 8, 1, false},
      // The same options for Internet Explorer: its taller items; unread minor counts as not 0.
      {"premium-sprite-ie.txt", "cmd=menu&AB3t54Ne=123456&Eng=1&bld=14.1.218&thm=base&prexp=1", 1, 8, -1, true},
      // Top-line layout: printing off by setting 65, so the print and screen style sheets; no
      // track changes (227 off), sticky notes checked.
      {"premium-topline.txt", "cmd=menu&AB3t54Ne=157&Eng=2&bld=14.0.639&thm=blue&prexp=1", 2, 8, 0, false},
      // Plain layout: option "4" gives text 207; prf=1 turns printing off, Internet Explorer
      // gets no print style sheets; option "5" without engine option 10: no comments block.
      {"premium-plain.txt", "cmd=menu&AB3t54Ne=45&Eng=3&bld=8.1.240&thm=base&prexp=1&prf=1", 3, 4, 2, true},
      // Basic look: every link; its comments block needs no engine option.
      {"basic.txt", "cmd=menu&AB3t54Ne=1235677&Eng=3&bld=14.1.218&thm=base&prexp=0", 1, 8, 1, false},
      // Basic without printing: Print.css and the basic Show.css whatever the browser.
      {"basic-noprint.txt", "cmd=menu&AB3t54Ne=4&Eng=1&bld=14.1.218&thm=base&prexp=0", 2, 8, 1, true},
      // No options at all but the ones no link needs.
      {"basic-bare.txt", "cmd=menu&AB3t54Ne=x&Eng=4&bld=14.1.218&thm=base&prexp=0", 1, 0, 0, false},
      // French.
      {"basic-fr.txt", "cmd=menu&AB3t54Ne=1256&Eng=2&bld=14.1.218&thm=base&prexp=0&313=fr", 1, 0, 0, false},
      {"premium-fr.txt", "cmd=menu&AB3t54Ne=1256&Eng=2&bld=14.1.218&thm=base&prexp=1&313=fr", 1, 8, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    settings_.m_nExchangeVersion = c.exchangeVersion;
    settings_.m_nExchangeMinor = c.exchangeMinor;
    auto request = Request(c.query, c.set);
    request->info->m_bInternetExplorer = c.internetExplorer;
    ExpectGolden(c.golden, Menu(*request));
  }
}

TEST_F(CQDCMDStateMenuTest, TheAnswerIsOneHeaderBlockWhoseLengthIsThePagesInBytes) {
  auto request = Request("cmd=menu&AB3t54Ne=15&Eng=1&bld=b&thm=t&prexp=1&313=fr");
  const std::string answer = Menu(*request);
  const std::size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string page = answer.substr(end + 4);
  EXPECT_TRUE(Has(answer.substr(0, end), "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"));
  EXPECT_TRUE(Has(page, "Propri\xC3\xA9t\xC3\xA9s")) << "UTF-8, counted in bytes";
  EXPECT_EQ(answer.rfind("Pragma: no-cache\r\n", 0), 0u);
}

TEST_F(CQDCMDStateMenuTest, PrintFollowsSetting65AndPrfOnlyWhenTheSettingIs1) {
  struct Case {
    std::int32_t set;
    const char* prf;  // null: absent
    bool printLink;
  } cases[] = {
      {1, nullptr, true}, {1, "1", false}, {1, "0", true}, {1, "2", true},   // 65 missing counts as 1
      {3, nullptr, true}, {3, "1", false}, {3, "0", true}, {3, "x", true},   // 65 = 1
      {2, nullptr, false}, {2, "1", false}, {2, "0", false}, {2, "2", false}, // 65 = 0: never
  };
  for (const Case& c : cases) {
    for (const char* prexp : {"0", "1"}) {
      SCOPED_TRACE(std::to_string(c.set) + " prf " + (c.prf != nullptr ? c.prf : "-") + " prexp " + prexp);
      std::string query = "cmd=menu&AB3t54Ne=1&Eng=4&bld=b&thm=t&prexp=" + std::string(prexp);
      if (c.prf != nullptr) query += "&prf=" + std::string(c.prf);
      auto request = Request(query, c.set);
      const std::string page = Menu(*request);
      EXPECT_EQ(Has(page, "id=\"lnkPrint\""), c.printLink);
      EXPECT_EQ(Has(page, "X-Quodeck/Images/Print.css"), !c.printLink);
    }
  }
  // A missing setting is logged with its ids.
  LogCapture log;
  auto request = Request("cmd=menu&AB3t54Ne=1&Eng=4&bld=b&thm=t&prexp=1", 1);
  Menu(*request);
  EXPECT_TRUE(log.Contains("GetSettingFromID int failed ID 65, SettingID 1, EngineID 4"));
}

TEST_F(CQDCMDStateMenuTest, TrackChangesNeedsTheEngineOptionAndAnOption3Or4) {
  struct Case {
    const char* options;
    const char* engine;
    const char* text;  // null: no link
    bool logged;
  } cases[] = {
      {"34", "1", "Track Changes", false}, {"43", "1", "Track Changes", false}, {"4", "1", "Show Changes", false},
      {"12", "1", nullptr, true},          {"3", "2", nullptr, false},          {"3", "4", nullptr, false},
  };
  for (const Case& c : cases) {
    for (const char* prexp : {"0", "1"}) {
      SCOPED_TRACE(std::string(c.options) + " engine " + c.engine + " prexp " + prexp);
      LogCapture log;
      auto request = Request("cmd=menu&AB3t54Ne=" + std::string(c.options) + "&Eng=" + c.engine +
                             "&bld=b&thm=t&prexp=" + prexp);
      const std::string page = Menu(*request);
      EXPECT_EQ(Has(page, "id=\"lnkTrackChanges\""), c.text != nullptr);
      if (c.text != nullptr) {
        EXPECT_TRUE(Has(page, std::string("title=\"") + c.text + "\""));
      }
      EXPECT_EQ(Has(page, "var g_szQdckLoading='Loading...';\nvar g_szCancel='Close';"),
                std::string(c.engine) == "1");
      EXPECT_EQ(log.Contains("TG enabled but not trackchanges command in menu"), c.logged);
    }
  }
}

TEST_F(CQDCMDStateMenuTest, HostileBuildAndThemeAreEscapedForTheAttributesTheyLandIn) {
  for (const char* prexp : {"0", "1"}) {
    SCOPED_TRACE(prexp);
    auto request = Request(std::string("cmd=menu&AB3t54Ne=5&Eng=1&prexp=") + prexp +
                           "&bld=14%22%20onload%3D%22alert(1)&thm=a'<script>&bld=second");
    const std::string page = Menu(*request);
    EXPECT_FALSE(Has(page, "\" onload=\"alert")) << page;
    EXPECT_FALSE(Has(page, "<script>")) << page;
    EXPECT_TRUE(Has(page, "/owa/14&quot; onload=&quot;alert(1)/themes/a&#39;&lt;script&gt;/"));
  }
}

TEST_F(CQDCMDStateMenuTest, AMissingOrEmptyParameterOrAControlCharacterAnswers32) {
  struct Case {
    const char* query;
    const char* logged;
  } cases[] = {
      {"cmd=menu&Eng=1&bld=b&thm=t&prexp=1", "CQDCMDStateMenu::ValidateRequest no menu option found"},
      {"cmd=menu&AB3t54Ne=1&bld=b&thm=t&prexp=1", "CQDCMDStateMenu::ValidateRequest didn't find engine info"},
      {"cmd=menu&AB3t54Ne=1&Eng=1&thm=t&prexp=1", "CQDCMDStateMenu::ValidateRequest no OWA Build found"},
      {"cmd=menu&AB3t54Ne=1&Eng=1&bld=b&prexp=1", "CQDCMDStateMenu::ValidateRequest no OWA theme found"},
      {"cmd=menu&AB3t54Ne=1&Eng=1&bld=b&thm=t", "CQDCMDStateMenu::ValidateRequest no OWA premium expoerience found"},
      {"cmd=menu&AB3t54Ne=1&Eng=1&bld=&thm=t&prexp=1", "CQDCMDState::ValidateRequest got a NULL parameter bld"},
      {"cmd=menu&AB3t54Ne=1&Eng=1&bld=b%0D%0AX: y&thm=t&prexp=1", "refused a control character"},
      {"cmd=menu&AB3t54Ne=1&Eng=1&bld=b&thm=t%00&prexp=1", "refused a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    LogCapture log;
    auto request = Request(c.query);
    CQDCMDStateMenu state;
    EXPECT_FALSE(state.ValidateRequest(*request->info));
    const std::string answer = request->Sent();
    EXPECT_TRUE(Has(answer, "(32 - 0x0)")) << answer;
    EXPECT_FALSE(Has(answer, "lnkIndex"));
    EXPECT_TRUE(log.Contains(c.logged));
  }
}

TEST_F(CQDCMDStateMenuTest, A313OfTwoCharactersChoosesTheLanguage) {
  struct Case {
    const char* query;
    const char* language;
    LANGID langId;
    const char* logged;
  } cases[] = {
      {"313=fr", "fr", 1036, "CQDCMDStateMenu::ValidateRequest Language fr"},
      {"313=FR", "fr", 1036, "CQDCMDStateMenu::ValidateRequest Language fr"},
      {"313=fra", "en", 4105, nullptr},                                   // another length: ignored
      {"313=xx", "xx", 4105, "CQDCMDStateMenu::ValidateRequest Language en"},  // no supported language
      {"", "en", 4105, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    LogCapture log;
    auto request = Request(std::string("cmd=menu&AB3t54Ne=1&Eng=1&bld=b&thm=t&prexp=1&") + c.query);
    CQDCMDStateMenu state;
    EXPECT_TRUE(state.ValidateRequest(*request->info));
    EXPECT_EQ(request->info->m_strLanguage, c.language);
    EXPECT_EQ(request->info->m_wResourceLangID, c.langId);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
  // The language chosen also answers a failure: French has no text for 32, English stands in.
  auto request = Request("cmd=menu&AB3t54Ne=1&Eng=1&thm=t&prexp=1&313=fr");
  CQDCMDStateMenu state;
  EXPECT_FALSE(state.ValidateRequest(*request->info));
  EXPECT_EQ(request->info->m_strLanguage, "fr");
  EXPECT_TRUE(Has(request->Sent(), "(32 - 0x0)"));
}

TEST_F(CQDCMDStateMenuTest, AButtonWhoseTextIsMissingIsStillWrittenAndLogged) {
  auto request = Request("cmd=menu");
  CByteBuffer page;
  LogCapture log;
  EXPECT_FALSE(AddButtonMenu("<a title=\"", "</a>", page, 9999, *request->info, "\">", "s"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.Data()), page.Length()),
            "<a title=\"\" style=\"s\"></a>");
  EXPECT_TRUE(log.Contains("AddButtonMenu didn't find the resource 9999"));
  CByteBuffer found;
  EXPECT_TRUE(AddButtonMenu("<", ">", found, 101, *request->info, nullptr, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(found.Data()), found.Length()), "<Index>");
}

TEST_F(CQDCMDStateMenuTest, AFailedSendIsLoggedWithTheSystemError) {
  auto request = Request("cmd=menu&AB3t54Ne=1&Eng=1&bld=b&thm=t&prexp=1");
  request->fake.ecb.ServerSupportFunction = [](HCONN, DWORD, void*, DWORD*, DWORD*) -> BOOL {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  };
  LogCapture log;
  CQDCMDStateMenu state;
  ASSERT_TRUE(state.ValidateRequest(*request->info));
  EXPECT_FALSE(state.ProcessRequest(*request->info));
  EXPECT_TRUE(log.Contains("BuildMenu failed error " + std::to_string(ERROR_BROKEN_PIPE)));
}

TEST(MenuLayoutTest, Exchange2010PicksSpriteOrTopLineByItsMinorVersion) {
  EXPECT_EQ(MenuLayoutOf(8, 1), MenuLayout::kSprite);
  EXPECT_EQ(MenuLayoutOf(8, 3), MenuLayout::kSprite);
  EXPECT_EQ(MenuLayoutOf(8, -1), MenuLayout::kSprite);
  EXPECT_EQ(MenuLayoutOf(8, 0), MenuLayout::kTopLine);
  EXPECT_EQ(MenuLayoutOf(4, 1), MenuLayout::kPlain);
  EXPECT_EQ(MenuLayoutOf(0, 0), MenuLayout::kPlain);
}

}  // namespace

namespace {

class MenuDriverTest : public quodeck::test::CommandFixture {};

TEST_F(MenuDriverTest, TheDriverLeavesTheAnswerToTheMenuAndQueuesNothing) {
  struct Case {
    const char* raw;
    const char* query;
    int answer;  // the error page sent; 0: the menu
  } cases[] = {
      {"ZB_CRITERIA: 1\r\n", "cmd=menu&AB3t54Ne=1&Eng=1&bld=b&thm=t&prexp=1", 0},
      {"ZB_CRITERIA: 1\r\n", "cmd=menu&AB3t54Ne=1&Eng=1&thm=t&prexp=1", 32},
      {"ZB_CRITERIA: 7\r\n", "cmd=menu&AB3t54Ne=1&Eng=1&bld=b&thm=t&prexp=1", 65},  // no link for it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto& info = NewRequest(kCommandMenu, c.raw);
    ASSERT_TRUE(info.ParseQueryString(c.query));
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    EXPECT_FALSE(info.ProcessCommandState(job, hit));
    EXPECT_EQ(job, nullptr);
    if (c.answer != 0) {
      EXPECT_EQ(Answer(), c.answer);
    } else {
      ASSERT_EQ(fake_.headers.size(), 1u);
      EXPECT_EQ(fake_.headers[0].status, "200 OK");
      EXPECT_TRUE(Has(fake_.headers[0].text, "id=\"lnkIndex\""));
      EXPECT_EQ(info.m_nSettingID, 2);
    }
  }
}

}  // namespace

// The whole system as a webmail user meets it, in a real browser (Debian's chromium, headless):
// the host serves the default tree's stand-in webmail page (deploy/default/www/owa/index.html)
// with the built filter Tervalis.so and the example worker in front of the viewer, as the
// default tree's settings subscribe it (deploy/default/Tervalis/Settings/TervalisSettings.xml.in,
// with this tree's root). The worker adds its script to the page in the filter's rebuild of the
// answer; the script, fetched by its decorated address, turns the page's attachment links into
// viewer links; following one goes the whole road of the product tree of ViewsTree.h (the view,
// the download from the sample share, the conversion by the built handler and the real engines,
// the show of the converted page).
//
// Criteria (the tree's ZBCriteria.xml): alice (group Editors) gets criterion 12, linked to the
// view's settings set 2; bob (group Viewers, not Editors) criterion 13, linked to a copy of set
// 2 that bans spreadsheets (ViewsTreeOptions::spreadsheetBanSet). The host listens on
// 127.0.0.3: a call on 127.0.0.1 is one the filter leaves without worker and criterion.
//
// Skipped only where there is no chromium (scripts/install-deps.sh installs it where it can).
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/Chromium.h"
#include "tests/e2e/HandlerE2E.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/swsettings/SettingsBuilder.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
namespace sample = quodeck::test::sample;

constexpr const char* kWebmailAddress = "127.0.0.3";
constexpr int kAliceCriterion = 12;
constexpr int kBobCriterion = 13;
constexpr int kBanSet = 3;
// The marker words of the first page of the sample letter and workbook (deploy/samples/).
constexpr const char* kLetterMarker = "marigold lantern";
constexpr const char* kFiguresMarker = "quartz ledger";
constexpr int kWebmailVirtualTimeMs = 90000;
constexpr std::chrono::seconds kWebmailBrowserBound{240};

std::string CriterionElement(int id, const char* name, const char* groupSid) {
  return "<CRITERIA ID=\"" + std::to_string(id) + "\" VALUE=\"" + name + "\"><CRITERION ID=\"10\" DESCR=\"d\" VALUE=\"" +
         groupSid + "\"/><CRITERION ID=\"12\" DESCR=\"d\" VALUE=\"1\"/></CRITERIA>";
}

// The view address the page's script gives a share document, as it stands in the dumped DOM:
// a rich view, with the build, theme and look of the page's theme style sheet.
std::string ViewerLinkInDom(const std::string& name) {
  return "/X-Quodeck/Quodeck.srf?cmd=viewattachment&amp;tt=unc&amp;1tig62=2&amp;fn=" + e2e::Base64QueryValue(name) +
         "&amp;URL=" + e2e::Base64QueryValue("file:" + std::string(e2e::kSampleShare) + "\\" + name) +
         "&amp;bld=default&amp;thm=base&amp;prexp=1";
}

class WebmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::HaveChromium()) return;  // each test skips
    tree_ = new e2e::ViewsTree;
    error_ = LayOutFilter(*tree_);
    if (!error_.empty()) return;
    e2e::ViewsTreeOptions options;
    options.sampleShare = true;
    options.realEngines = true;
    options.serverAddress = kWebmailAddress;
    options.filters = {tree_->Tree().TervalisBin() / "Tervalis.so"};
    options.spreadsheetBanSet = kBanSet;
    options.linkCriteria =
        quodeck::test::SettingsBuilder().Link(kAliceCriterion, 2).Link(kBobCriterion, kBanSet).LinksText();
    options.requestTimeout = std::chrono::seconds(180);
    ::setenv("APP_POOL_ID", "DefaultAppPool", 1);
    if (!e2e::StartProductTree(*tree_, options)) {
      error_ = tree_->Error();
      return;
    }
    // The filter stays loaded until the process ends, as in a web server's worker process.
    ::dlopen((tree_->Tree().TervalisBin() / "Tervalis.so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    std::error_code ec;
    for (const fs::path& www : {fs::path(QD_SOURCE_DIR) / "deploy" / "default" / "www",
                                fs::path(QD_SOURCE_DIR) / "tests" / "e2e" / "www"}) {
      fs::copy(www, tree_->SiteRoot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec) error_ = "the site pages cannot be copied: " + ec.message();
    }
  }

  // The filter, the example worker and their settings in the tree: the default tree's own
  // filter settings and worker settings, and this test's criteria. An error text, or empty.
  static std::string LayOutFilter(e2e::ViewsTree& tree) {
    quodeck::test::InstallTree& files = tree.Tree();
    std::error_code ec;
    fs::copy_file(QD_TERVALIS_LIBRARY, files.TervalisBin() / "Tervalis.so", fs::copy_options::overwrite_existing, ec);
    const fs::path worker = files.Root() / "SampleWorker" / "bin" / "x64";
    fs::create_directories(worker, ec);
    fs::copy_file(QD_SAMPLE_WORKER_LIBRARY, worker / "SampleWorker.so", fs::copy_options::overwrite_existing, ec);
    if (ec) return "the filter or the worker cannot be placed: " + ec.message();
    const fs::path deploy = fs::path(QD_SOURCE_DIR) / "deploy" / "default";
    files.WriteFile("SampleWorker/bin/x64/SampleWorker.so.conf",
                    quodeck::test::ReadFileText(deploy / "SampleWorker/bin/x64/SampleWorker.so.conf"));
    std::string settings = quodeck::test::ReadFileText(deploy / "Tervalis/Settings/TervalisSettings.xml.in");
    const std::string marker = "@QD_INSTALL_ROOT@";
    for (std::size_t at = settings.find(marker); at != std::string::npos; at = settings.find(marker, at)) {
      settings.replace(at, marker.size(), files.Root().string());
    }
    files.WriteFile("Tervalis/Settings/TervalisSettings.xml", settings);
    fs::create_directories(files.Root() / "var" / "ZorbaneLogs", ec);  // the filter's log folder
    files.WriteFile("Tervalis/Settings/ZBCriteria.xml",
                    "<SETTINGS><GENERALSETTINGS/>" + CriterionElement(kAliceCriterion, "editors", sample::kEditors.sid) +
                        CriterionElement(kBobCriterion, "viewers", sample::kViewers.sid) + "</SETTINGS>");
    return {};
  }

  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    ::unsetenv("APP_POOL_ID");
    e2e::ViewsTree::ForgetProcessLogging();
  }

  void SetUp() override {
    if (!e2e::HaveChromium()) {
      GTEST_SKIP() << e2e::kChromium << " is not installed: scripts/install-deps.sh installs Debian's chromium, "
                   << "which could not be installed on this machine";
    }
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // The DOM chromium ends with on `path` as `user` (alice or bob).
  static std::string DumpDom(const std::string& path, const std::string& user) {
    const std::string password = user == "bob" ? e2e::kBobPassword : e2e::kAlicePassword;
    return e2e::DumpDom("http://" + user + ":" + password + "@" + kWebmailAddress + ":" +
                            std::to_string(tree_->Port()) + path,
                        kWebmailVirtualTimeMs, kWebmailBrowserBound);
  }

  // The text of what the viewer's window showed after `user` followed the link of `document`
  // on the webmail page (tests/e2e/www/owa/follow.html), and the state the page ended in.
  static std::pair<std::string, std::string> Follow(const std::string& document, const std::string& user) {
    const std::string dom = DumpDom("/owa/follow.html?doc=" + e2e::EscapeQueryValue(document), user);
    auto text = [&dom](const std::string& id) {
      const std::string open = "<div id=\"" + id + "\">";
      const std::size_t at = dom.find(open);
      if (at == std::string::npos) return std::string();
      const std::size_t end = dom.find("</div>", at);
      return dom.substr(at + open.size(), end == std::string::npos ? std::string::npos : end - at - open.size());
    };
    EXPECT_NE(text("link").find("cmd=viewattachment"), std::string::npos) << dom;
    return {text("state"), text("viewer-text") + "\n[" + text("viewer-url") + "] " + text("error")};
  }

  static e2e::ViewsTree* tree_;
  static std::string error_;
};

e2e::ViewsTree* WebmailTest::tree_ = nullptr;
std::string WebmailTest::error_;

// alice opens the webmail page: the worker's script element stands in its head, by the
// decorated address; the script was fetched and ran: the three attachment links are viewer links.
TEST_F(WebmailTest, TheWorkersScriptTurnsTheAttachmentLinksIntoViewerLinks) {
  const std::string dom = DumpDom("/owa/", "alice");
  const std::size_t script = dom.find("src=\"/owa/zbscripts/");
  ASSERT_NE(script, std::string::npos) << dom;
  EXPECT_NE(dom.find("zb_viewer-links.js\"", script), std::string::npos) << dom;
  EXPECT_LT(script, dom.find("<body")) << dom;
  for (const char* name : {"letter.docx", "figures.xlsx", "manual.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(dom.find("href=\"" + ViewerLinkInDom(name) + "\""), std::string::npos) << dom;
  }
  EXPECT_EQ(dom.find("href=\"file:"), std::string::npos) << dom;
}

// alice follows the letter's link: the viewer's window shows the letter's first page.
TEST_F(WebmailTest, FollowingTheLettersLinkShowsItsFirstPage) {
  const auto [state, text] = Follow("letter.docx", "alice");
  EXPECT_EQ(state, "shown") << text;
  EXPECT_NE(text.find(kLetterMarker), std::string::npos) << text;
}

// bob's criterion maps to the settings set that bans spreadsheets: the workbook's link answers
// the banned-type error for him, while alice reads the workbook's first sheet.
TEST_F(WebmailTest, ASpreadsheetIsBannedForBobWhileAliceReadsIt) {
  {
    const auto [state, text] = Follow("figures.xlsx", "bob");
    EXPECT_EQ(state, "answered") << text;
    EXPECT_NE(text.find("(67 - 0x0)"), std::string::npos) << text;
  }
  {
    const auto [state, text] = Follow("figures.xlsx", "alice");
    EXPECT_EQ(state, "shown") << text;
    EXPECT_NE(text.find(kFiguresMarker), std::string::npos) << text;
  }
}

}  // namespace

// The viewer in a real browser: Debian's chromium, headless, loads the stand-in OWA page
// (tests/e2e/www/owa/viewer.html, copied into the host's site root) with alice's Basic
// credentials in its address. The page opens the viewer in a pop-up for a document of the
// sample share; the pop-up goes the whole road of the product tree of ViewsTree.h (the view,
// the download from the share, the conversion by the built handler and the general engine
// (its office helper running LibreOffice for a Word document), the wait page that sends it on,
// the show command serving the converted page through the host's rewrite of "/cmd/show/file/")
// and the page copies the converted page's text into itself, which chromium's --dump-dom
// prints. No filter runs: the tree links criterion -1 to its settings set.
//
// The test is skipped only when there is no chromium (scripts/install-deps.sh installs it where
// it can); where /usr/bin/chromium exists, a dump without the document's text fails.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/Chromium.h"
#include "tests/e2e/HandlerE2E.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;

using e2e::kChromium;
// The first page's marker sentence of the sample share's readme.txt, and the marker words of
// the first page of its letter.docx (deploy/samples/letter.fodt).
constexpr const char* kReadmeMarker = "This plain-text document lies in the sample share";
constexpr const char* kLetterMarker = "marigold lantern";
// Virtual time the page may take (it stands still while a request is open), and the wall-clock
// bound of the whole browser run.
constexpr int kVirtualTimeBudgetMs = 60000;
constexpr std::chrono::seconds kBrowserBound{180};

// `text` %XX-escaped for a query value.
std::string Escape(const std::string& text) { return e2e::EscapeQueryValue(text); }

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    if (!fs::exists(kChromium, ec)) return;  // each test skips
    tree_ = new e2e::ViewsTree;
    e2e::ViewsTreeOptions options;
    options.sampleShare = true;
    options.linkUnmarked = true;
    options.realEngines = true;
    if (!e2e::StartProductTree(*tree_, options)) {
      error_ = tree_->Error();
      return;
    }
    fs::copy(fs::path(QD_SOURCE_DIR) / "tests" / "e2e" / "www", tree_->SiteRoot(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) error_ = "the site pages cannot be copied: " + ec.message();
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    e2e::ViewsTree::ForgetProcessLogging();
  }
  void SetUp() override {
    std::error_code ec;
    if (!fs::exists(kChromium, ec)) {
      GTEST_SKIP() << kChromium << " is not installed: scripts/install-deps.sh installs Debian's chromium, "
                   << "which could not be installed on this machine";
    }
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // Runs chromium headless on `path` of the host as `user` (Basic credentials in the address)
  // with a fresh profile; the DOM it dumps (Chromium.h).
  static std::string DumpDom(const std::string& path, const std::string& user, const std::string& password) {
    return e2e::DumpDom("http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(tree_->Port()) + path,
                        kVirtualTimeBudgetMs, kBrowserBound);
  }

  static e2e::ViewsTree* tree_;
  static std::string error_;
};

e2e::ViewsTree* BrowserTest::tree_ = nullptr;
std::string BrowserTest::error_;

// alice opens readme.txt, then letter.docx, of the sample share from the stand-in OWA page:
// the pop-up ends on the converted page, whose text (the document's first sentence, the
// letter's first page) the page copied into itself.
TEST_F(BrowserTest, TheViewerShowsTheFirstConvertedPageOfASampleDocument) {
  struct Row {
    const char* document;
    const char* marker;
  };
  for (const Row& row : {Row{"readme.txt", kReadmeMarker}, Row{"letter.docx", kLetterMarker}}) {
    SCOPED_TRACE(row.document);
    const std::string dom = DumpDom(
        "/owa/viewer.html?share=" + Escape(e2e::kSampleShare) + "&doc=" + Escape(row.document), "alice", e2e::kAlicePassword);
    EXPECT_NE(dom.find("<div id=\"state\">shown</div>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("/cmd/show/file/"), std::string::npos) << dom;
    const std::size_t text = dom.find("<div id=\"viewer-text\">");
    ASSERT_NE(text, std::string::npos) << dom;
    EXPECT_NE(dom.find(row.marker, text), std::string::npos) << dom;
  }
}

}  // namespace

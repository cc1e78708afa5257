// The real engines end to end: the built extension, handler library and the general and PDF
// engines (ViewsTreeOptions::realEngines) over isapi-host on the product tree of ViewsTree.h,
// viewing the office documents and the PDF of the sample share as the build made them
// (deploy/samples: a Word letter, an Excel workbook, a PowerPoint deck, a PDF manual). Each
// view goes the whole road: the download from the share, the queue, the handler, the engine and
// its helper process (LibreOffice through the office helper, poppler through the PDF helper),
// the pages laid out, and the first page served by the show command. The pages hold the marker
// words of their flat sources. The last test stops the host and proves that no helper process
// outlives it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/HandlerE2E.h"
#include "tests/e2e/HelperProcesses.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using quodeck::test::ReadFileText;
using quodeck::test::host::CurlAnswer;

// A view waits for its conversion: the first one starts LibreOffice in the office helper.
constexpr std::chrono::seconds kViewBound{240};
// How long the helpers may take to go once the host has stopped (a killed process is reaped
// at once; this only bounds a wait).
constexpr std::chrono::seconds kGoneBound{30};

// `html` as the words a reader sees: tags and entities of markup give way to spaces (a page
// may set each word of a PDF's text layer apart), runs of white space become one space.
std::string VisibleText(const std::string& html) {
  std::string text = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  text = std::regex_replace(text, std::regex("&nbsp;|&#160;"), " ");
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The path of `url` below the host ("http://127.0.0.1:<port>/X-Quodeck/..." -> "/X-Quodeck/...").
std::string PathOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(path);
}

bool ContainsNoCase(std::string text, std::string what) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(text);
  lower(what);
  return text.find(what) != std::string::npos;
}

class EnginesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new e2e::ViewsTree;
    e2e::ViewsTreeOptions options;
    options.realEngines = true;
    options.sampleShare = true;
    options.linkUnmarked = true;  // the show command's requests carry no criterion
    options.requestTimeout = kViewBound;
    if (!e2e::StartProductTree(*tree_, options)) error_ = tree_->Error();
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    e2e::ViewsTree::ForgetProcessLogging();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    ASSERT_FALSE(stopped_) << "the host was stopped by an earlier test";
  }

  // Views the sample share's `name` as alice (`rich`: a rich conversion, the slow pool) and
  // gives the address of the first page the answer leads to.
  static e2e::ShowAddress View(const std::string& name, bool rich) {
    const CurlAnswer answer =
        tree_->Get(e2e::ShareViewPath(name, e2e::kSampleShare) + (rich ? "&1tig62=2" : ""), "alice", e2e::CriterionAnd({}));
    EXPECT_TRUE(answer.error.empty()) << name << ": " << answer.error;
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body.substr(0, 2000);
    const e2e::ShowAddress show = e2e::ShowAddressIn(answer.body);
    EXPECT_TRUE(show.valid) << name << " was not converted: " << answer.body.substr(0, 2000);
    return show;
  }

  static e2e::ViewsTree* tree_;
  static std::string error_;
  static bool stopped_;
};

e2e::ViewsTree* EnginesTest::tree_ = nullptr;
std::string EnginesTest::error_;
bool EnginesTest::stopped_ = false;

// Each sample, as a text view and as a rich view: the first page (served by the show command)
// holds the first marker words of its source, the pages of its folder together hold all of
// them, and no page carries anything that runs. A rich view of the deck and of the PDF shows
// pictures of the slides and pages, kept in the converted folder.
TEST_F(EnginesTest, TheSampleDocumentsAreViewedAndTheirPagesShown) {
  struct Row {
    const char* name;
    std::vector<const char*> markers;  // the first on the first page
    bool rich;
    bool pictures;  // the first page shows a picture from the folder
  };
  const std::vector<const char*> letter = {"marigold lantern", "juniper compass"};
  const std::vector<const char*> figures = {"quartz ledger", "tamarind column"};
  const std::vector<const char*> slides = {"saffron comet", "cobalt harbor", "velvet orchard"};
  const std::vector<const char*> manual = {"heron meadow", "lattice river", "ember quarry"};
  const Row rows[] = {
      {"letter.docx", letter, false, false},  {"figures.xlsx", figures, false, false},
      {"slides.pptx", slides, false, false},  {"manual.pdf", manual, false, false},
      {"letter.docx", letter, true, false},   {"figures.xlsx", figures, true, false},
      {"slides.pptx", slides, true, true},    {"manual.pdf", manual, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.rich ? " (rich)" : " (text)"));
    const e2e::ShowAddress show = View(row.name, row.rich);
    if (!show.valid) continue;
    const fs::path page = e2e::PageFile(*tree_, show);
    ASSERT_FALSE(page.empty()) << show.url;

    // The first page as the browser gets it.
    const CurlAnswer shown = tree_->Get(PathOf(show.url), "alice");
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    ASSERT_EQ(shown.status, 200) << shown.body.substr(0, 2000);
    EXPECT_NE(VisibleText(shown.body).find(row.markers[0]), std::string::npos) << shown.body.substr(0, 4000);

    // Every page of the folder: nothing that runs, and every address one of the folder's own
    // files (a page or picture beside it, through the show command).
    const std::string folderAddress = show.server + "/cmd/show/file/" + show.cacheId + "/" + show.folder + "/";
    static const std::regex kAddress("(src|href|action|data)\\s*=\\s*[\"']?([^\"' >]*)", std::regex::icase);
    std::string all;
    std::error_code ec;
    for (const fs::directory_entry& file : fs::directory_iterator(page.parent_path(), ec)) {
      if (file.path().extension() != ".htm") continue;
      // The engine's own viewer head aside, nothing of the page runs.
      std::string error;
      const std::string text = e2e::WithoutViewerHead(ReadFileText(file.path()), show.server, error);
      EXPECT_TRUE(error.empty()) << error;
      for (const char* active : {"<script", " onload", " onerror", " onclick", " onmouseover", "javascript:", "<iframe",
                                 "<object", "<embed", "<form", "<base", "<link"}) {
        EXPECT_FALSE(ContainsNoCase(text, active)) << active << " in " << file.path() << ": " << text.substr(0, 2000);
      }
      for (std::sregex_iterator address(text.begin(), text.end(), kAddress), none; address != none; ++address) {
        EXPECT_EQ((*address)[2].str().rfind(folderAddress, 0), 0u) << (*address)[0].str() << " in " << file.path();
      }
      all += VisibleText(text) + "\n";
    }
    for (const char* marker : row.markers) EXPECT_NE(all.find(marker), std::string::npos) << marker << " in " << all;

    if (row.pictures) {
      const std::string first = ReadFileText(page);
      std::smatch image;
      ASSERT_TRUE(std::regex_search(first, image, std::regex("<img[^>]* src=\"([^\"]+)\""))) << first.substr(0, 2000);
      const std::string source = image[1];
      ASSERT_EQ(source.rfind(folderAddress, 0), 0u) << source;
      EXPECT_GT(fs::file_size(page.parent_path() / source.substr(folderAddress.size()), ec), 0u) << source;
      const CurlAnswer picture = tree_->Get(PathOf(source), "alice");
      EXPECT_EQ(picture.status, 200) << source;
      EXPECT_EQ(picture.body.rfind("\x89PNG", 0), 0u) << source;
    }
  }
  EXPECT_TRUE(tree_->EachRequestAnsweredOnce());
}

// The host's helpers are its own children and go with it: once the host has stopped (the
// extension and the handler unloaded, their conversion threads ended), no office or PDF helper
// it started, nor anything they started, is left. A view first makes sure a helper runs.
// Runs last: it stops the suite's host.
TEST_F(EnginesTest, NoHelperOutlivesTheHost) {
  std::error_code ec;
  fs::copy_file(tree_->SampleShareRoot() / "letter.docx", tree_->SampleShareRoot() / "letter-last.docx",
                fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(View("letter-last.docx", false).valid);

  const std::vector<e2e::ProcessEntry> helpers = e2e::HelpersBelow(::getpid(), {e2e::kOfficeHelperName, e2e::kPdfHelperName});
  EXPECT_TRUE(std::any_of(helpers.begin(), helpers.end(),
                          [](const e2e::ProcessEntry& helper) { return helper.program == e2e::kOfficeHelperName; }))
      << "no office helper runs after a view of a Word document: " << e2e::Describe(helpers);

  stopped_ = true;
  tree_->Stop();
  std::vector<e2e::ProcessEntry> left = helpers;
  const auto bound = std::chrono::steady_clock::now() + kGoneBound;
  while (!left.empty() && std::chrono::steady_clock::now() < bound) {
    std::erase_if(left, [](const e2e::ProcessEntry& helper) { return !e2e::StillThere(helper); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << "outlived the host: " << e2e::Describe(left);
  const std::vector<e2e::ProcessEntry> after = e2e::HelpersBelow(::getpid(), {e2e::kOfficeHelperName, e2e::kPdfHelperName});
  EXPECT_TRUE(after.empty()) << "still below the test process: " << e2e::Describe(after);
}

}  // namespace

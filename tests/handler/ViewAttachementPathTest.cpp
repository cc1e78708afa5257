// The session's output page (BuildPath) and server URLs (SetServer): the page lies inside
// <temp>/<message-id hash>/ whatever the request names, its path holds at most 260 characters,
// and the URLs follow the request's scheme, host and proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/TextHelpers.h"
#include "tests/support/handlerfixtures/SessionFixture.h"
#include "tests/support/logging/LogCapture.h"

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;

std::string Base64(std::string text) {
  Encode64(text);
  return text;
}

// A Base64 text with its "=", "/" and "+" %XX-escaped.
std::string Escaped(const std::string& base64) {
  std::string out;
  for (char c : base64) out += c == '=' ? std::string("%3D") : c == '/' ? "%2F" : c == '+' ? "%2B" : std::string(1, c);
  return out;
}

const std::string kShowBase = "http://mail.quodeck.test/X-Quodeck/cmd/show/file/CID-77/";

class ViewAttachementPathTest : public SessionFixture {
 protected:
  struct Built {
    bool ok = false;
    std::string page, name, folder, result;
  };
  Built Build(const std::string& wanted) {
    auto session = MakeSession();
    Built built;
    built.name = wanted;
    built.ok = session->BuildPath(built.page, built.name, built.folder, context_.Get());
    built.result = session->GetResult();
    return built;
  }
  // Everything below the tree but the message's folder.
  std::vector<std::string> Outside() {
    std::vector<std::string> all = TreeListing(tree_.Root());
    std::erase_if(all, [](const std::string& entry) { return entry.rfind("var/Temp/4242", 0) == 0; });
    return all;
  }
};

TEST_F(ViewAttachementPathTest, ANewFolderOfTheDocumentsNameHoldsItsFirstPage) {
  const Built built = Build("Annual_report");
  ASSERT_TRUE(built.ok);
  EXPECT_EQ(built.page, MessageFolder() + "Annual_report/Annual_report.htm");
  EXPECT_EQ(built.folder, MessageFolder() + "Annual_report/");
  EXPECT_EQ(built.result, kShowBase + "Annual_report/Annual_report.htm");
  EXPECT_TRUE(fs::is_directory(built.folder));

  // The same name again gets a folder of its own, numbered.
  const Built again = Build("Annual_report");
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again.folder, built.folder);
  EXPECT_EQ(fs::path(again.page).filename(), "Annual_report.htm");
}

// The page path, ".htm" included, never exceeds 260 characters: the page name is cut to the
// room left, and with 252 or more characters before the page name there is no page at all.
TEST_F(ViewAttachementPathTest, PagePathLengths) {
  struct Case {
    std::size_t baseLength;  // <temp>/<hash>/
    std::string name;
    bool ok;
    std::size_t pageLength;
  };
  const Case cases[] = {
      {0, std::string(300, 'n'), true, 260},  // the fixture's temp folder, a name longer than any room
      {0, "short", true, 0},                  // 0: not cut
      {246, "abcdefgh", true, 260},           // folder "abcd", 251 before the name, 5 of it kept
      {247, "abcdefgh", false, 0},            // 252 before the name
  };
  for (const Case& c : cases) {
    LogCapture log;
    if (c.baseLength != 0) {
      const std::size_t fixed = Temp().string().size() + 1 + 4 + 1;  // "/" + "4242" + "/"
      ASSERT_GT(c.baseLength, fixed);
      settings_->m_strTempFolder = (Temp() / std::string(c.baseLength - fixed - 1, 't')).string();
      ASSERT_EQ(settings_->m_strTempFolder.size() + 6, c.baseLength);
    }
    const Built built = Build(c.name);
    EXPECT_EQ(built.ok, c.ok) << c.baseLength << " " << log.Text();
    if (!built.ok) continue;
    if (c.pageLength != 0) {
      EXPECT_EQ(built.page.size(), c.pageLength) << built.page;
    } else {
      EXPECT_EQ(fs::path(built.page).filename(), c.name + ".htm");
    }
    EXPECT_EQ(built.page.substr(built.page.size() - 4), ".htm");
    EXPECT_EQ(fs::path(built.result).filename(), fs::path(built.page).filename());
  }
}

TEST_F(ViewAttachementPathTest, ARecomputedFolderNameCarriesTheCounter) {
  SetQuery("cmd=viewattachment&19NdA5Twd4=1");
  Built built = Build("ignored");
  ASSERT_TRUE(built.ok);
  EXPECT_TRUE(std::regex_match(built.name, std::regex("5581_0_4_1033_I[0-9]+"))) << built.name;
  EXPECT_EQ(built.page, MessageFolder() + built.name + "/" + built.name + ".htm");
  EXPECT_TRUE(fs::is_directory(built.folder));

  request_.nPartialAmount = 7;
  const Built partial = Build("ignored");
  ASSERT_TRUE(partial.ok);
  EXPECT_TRUE(std::regex_match(partial.name, std::regex("5581_0_4_1033_7_I[0-9]+"))) << partial.name;
  EXPECT_NE(partial.name, built.name);
}

// An existing-folder request names its page by index and its folder inside WR340U1's URL: both
// are refused unless they stay a number and a plain folder name of the message's folder, and a
// refused request touches nothing outside <temp>/<message-id hash>/.
TEST_F(ViewAttachementPathTest, ExistingFolderRequestsStayInsideTheMessagesFolder) {
  fs::create_directories(MessageFolder() + "Annual_report");
  fs::create_directories(tree_.Root() / "outside");
  fs::create_directory_symlink(tree_.Root() / "outside", MessageFolder() + "link");
  const std::string prefix = "https://mail.quodeck.test/X-Quodeck/cmd/show/file/CID-77/";
  struct Case {
    const char* label;
    std::string query;
    bool ok;
    std::string page;  // relative to the message's folder
  };
  const Case cases[] = {
      {"page by index", "T354r324e23=3&WR340U1=" + Base64(prefix + "Annual_report/Page_1.htm"), true,
       "Annual_report/Page_3.htm"},
      {"table of contents", "357M7812=1&WR340U1=" + Base64(prefix + "Annual_report/Page_1.htm"), true,
       "Annual_report/Page_TOC.htm"},
      {"index not a number", "T354r324e23=3a&WR340U1=" + Base64(prefix + "Annual_report/Page_1.htm"), false, ""},
      {"index a path", "T354r324e23=../3&WR340U1=" + Base64(prefix + "Annual_report/Page_1.htm"), false, ""},
      {"folder ..", "T354r324e23=1&WR340U1=" + Base64(prefix + "../Page_1.htm"), false, ""},
      {"folder %2e%2e", "T354r324e23=1&WR340U1=" + Base64(prefix + "%2e%2e/Page_1.htm"), false, ""},
      {"folder .", "T354r324e23=1&WR340U1=" + Base64(prefix + "./Page_1.htm"), false, ""},
      {"folder with NUL", "T354r324e23=1&WR340U1=" + Base64(prefix + "Annual%00report/Page_1.htm"), false, ""},
      {"folder with a control byte", "T354r324e23=1&WR340U1=" + Base64(prefix + "Annual%0Areport/x.htm"), false, ""},
      {"absolute folder", "T354r324e23=1&WR340U1=" + Base64(prefix + "/etc/passwd"), false, ""},
      {"absolute URL without the cache id", "T354r324e23=1&WR340U1=" + Base64("/etc/passwd"), false, ""},
      {"folder a link out", "T354r324e23=1&WR340U1=" + Base64(prefix + "link/Page_1.htm"), false, ""},
      {"no URL", "T354r324e23=1", false, ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    SetQuery(c.query);
    params_.m_bExistingFolder = true;
    const std::vector<std::string> before = Outside();
    const Built built = Build("Annual_report");
    EXPECT_EQ(built.ok, c.ok) << c.label << "\n" << log.Text();
    EXPECT_EQ(Outside(), before) << c.label;
    if (c.ok) {
      EXPECT_EQ(built.page, MessageFolder() + c.page) << c.label;
      EXPECT_EQ(built.result, kShowBase + c.page) << c.label;
    }
  }
  EXPECT_TRUE(fs::is_empty(tree_.Root() / "outside"));
}

// A refused WR340U1 is traced as the address it stands for, with the session password key and
// the anti-forgery token of its query masked; a value that is no Base64 is masked as it came.
TEST_F(ViewAttachementPathTest, ARefusedAddressIsTracedWithItsSecretsMasked) {
  const std::string address = "https://mail.quodeck.test/X-Quodeck/cmd/show/file/CID-77/Doc/Doc.htm?a=1&";
  struct Case {
    std::string value;
    std::string traced;
  };
  const Case cases[] = {
      {Base64(address + "szSdfhbsd=SECRET1&UrlCanary=SECRET2"), address + "szSdfhbsd=*****&UrlCanary=*****"},
      {Base64(address + "sz%53dfhbsd=SECRET1&Url%43anary=SECRET2"), address + "szSdfhbsd=*****&UrlCanary=*****"},
      {"/X-Quodeck/Doc.htm?szSdfhbsd=SECRET1", "/X-Quodeck/Doc.htm?szSdfhbsd=*****"},
      // The Base64 escaped once more than the query's reading undoes.
      {Escaped(Base64(address + "szSdfhbsd=SECRET1&UrlCanary=SECRET2")), address + "szSdfhbsd=*****&UrlCanary=*****"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    params_.m_strQueryString.clear();
    params_.m_mapParams.clear();
    params_.m_mapParams["WR340U1"] = to_ci_string(c.value);  // without a page index: refused
    params_.m_bExistingFolder = true;
    EXPECT_FALSE(Build("Doc").ok) << c.value;
    EXPECT_TRUE(log.Contains("WR340U1: " + c.traced)) << log.Text();
    EXPECT_FALSE(log.Contains("SECRET")) << log.Text();
  }
}

TEST_F(ViewAttachementPathTest, NamesThatAreNoFolderAreRefused) {
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a\nb")}) {
    LogCapture log;
    const std::vector<std::string> before = Outside();
    EXPECT_FALSE(Build(name).ok) << name;
    EXPECT_EQ(Outside(), before);
  }
  // A message-id hash that is no plain folder name is refused before anything is made.
  LogCapture log;
  auto session = MakeSession();
  session->SetMsgIdHash("..");
  std::string page, name = "doc", folder;
  EXPECT_FALSE(session->BuildPath(page, name, folder, context_.Get()));
}

TEST_F(ViewAttachementPathTest, ServerUrlsFollowTheRequest) {
  struct Case {
    const char* proxy;
    const char* https;
    bool offloaded;
    const char* frontEnd;
    std::string product;
  };
  const Case cases[] = {
      {"https://owa.example.test/owa/zb_qd.aspx", "off", false, "", "https://owa.example.test/X-Quodeck"},
      {"https://owa.example.test", "off", false, "", "https://owa.example.test/X-Quodeck"},
      {"owa.example.test/x", "off", false, "", "owa.example.test/x/X-Quodeck"},
      {"", "on", false, "", "HTTPS://mail.quodeck.test/X-Quodeck"},
      {"", "", false, "", "HTTPS://mail.quodeck.test/X-Quodeck"},
      {"", "OFF", true, "", "https://mail.quodeck.test/X-Quodeck"},
      {"", "off", false, "on", "https://mail.quodeck.test/X-Quodeck"},
      {"", "off", false, "off", "http://mail.quodeck.test/X-Quodeck"},
      {"", "off", false, "", "http://mail.quodeck.test/X-Quodeck"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    params_.m_strProxyUri = c.proxy;
    params_.m_strHTTPS = c.https;
    params_.m_strFrontEndHTTPS = c.frontEnd;
    settings_->m_bSSLOffloaded = c.offloaded;
    auto session = MakeSession();
    session->SetServer("Folder_1");
    EXPECT_EQ(session->ProductUrl(), c.product) << c.proxy << "|" << c.https;
    EXPECT_EQ(session->CloseUrl(), c.product + "/zbmo/close.html?CID-77");
    EXPECT_EQ(session->ShowFileUrl(), c.product + "/cmd/show/file/CID-77/Folder_1/");
  }
}

}  // namespace
}  // namespace quodeck::test

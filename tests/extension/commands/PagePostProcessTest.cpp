// The post-processing of converted pages: stored pages in, the bytes sent out compared with
// golden files (golden/post/<case>.txt, the whole response), the link rules table by table,
// and what a hostile value, a page with a zero byte or a missing marker does.
#include "extension/commands/PagePostProcess.h"

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/CByteBuffer.h"
#include "tests/extension/commands/PageFixture.h"
#include "tests/extension/pipeline/ViewRequest.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::extension::CheckFile;
using quodeck::extension::CheckURLs;
using quodeck::test::ViewRequest;

constexpr const char* kNoCache =
    "Pragma: no-cache\r\nCache-control: no-cache\r\nCache-control: must-revalidate\r\nCache-control: max-age=0\r\n"
    "Cache-control: no-store\r\nCache-control: private\r\nCache-control: proxy-revalidate\r\nCache-control: s-maxage=0\r\n";

std::string GoldenPath(const std::string& name) {
  return std::string(QD_SOURCE_DIR) + "/tests/extension/commands/golden/post/" + name;
}

// The response the show command builds for a stored page.
std::string StoredResponse(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n" +
         kNoCache + "\r\n" + page;
}

std::size_t BodyOffset(const std::string& response) { return response.find("\r\n\r\n") + 4; }

// What CheckURLs makes of a page for a request.
struct LinkRule {
  bool result = false;
  bool found = false;
  std::string from;
  std::string to;
  std::string root;
};

LinkRule RulesFor(quodeck::extension::CommonInfo& info, const char* page) {
  LinkRule rule;
  ci_string from = "stale";
  ci_string to = "stale";
  rule.root = "stale";
  rule.found = true;
  rule.result = CheckURLs(info, page, rule.found, from, to, rule.root);
  rule.from = to_std_string(from);
  rule.to = to_std_string(to);
  return rule;
}

class PagePostProcessTest : public quodeck::test::PageFixture {
 protected:
  PagePostProcessTest() : PageFixture(quodeck::test::PostProcessSettings()) {}

  // A request of alice's to mail.quodeck.test over HTTPS on port 443.
  std::unique_ptr<ViewRequest> Request(const std::string& query) {
    auto request = std::make_unique<ViewRequest>(&settings_, "QUODECK\\alice", query);
    request->fake.variables["SERVER_NAME"] = "mail.quodeck.test";
    request->fake.variables["SERVER_PORT"] = "443";
    return request;
  }

  // The golden file with "{{text 213}}" standing for the no-print text of the resource library
  // (English), which the stored wording of that text may change.
  std::string Golden(const std::string& name) {
    std::string text = quodeck::test::ReadFileText(GoldenPath(name));
    std::u16string message;
    settings_.LoadString(213, message, 4105);
    CByteBuffer utf8;
    utf8.AppendUTF8(message.c_str());
    const std::string placeholder = "{{text 213}}";
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) {
      text.replace(at, placeholder.size(), reinterpret_cast<const char*>(utf8.Data()),
                   static_cast<std::size_t>(utf8.Length()));
      // The stored length counts the page without the text.
      const std::string field = "Content-Length: ";
      const std::size_t length = text.find(field);
      if (length != std::string::npos) {
        const std::size_t digits = length + field.size();
        const std::size_t end = text.find("\r\n", digits);
        const std::size_t stored = std::stoul(text.substr(digits, end - digits));
        text.replace(digits, end - digits, std::to_string(stored + static_cast<std::size_t>(utf8.Length())));
      }
    }
    return text;
  }
};

TEST_F(PagePostProcessTest, StoredPagesComeOutAsTheirGoldenFiles) {
  struct Case {
    const char* golden;  // golden/post/<golden>.txt: the whole response sent
    const char* page;    // golden/post/<page>: the stored page
    const char* query;
    std::int32_t settingsSet = -1;
    const char* port = "443";
    const char* proxyUri = "";  // a trusted front end's forward
    bool internetExplorer = false;
  } cases[] = {
      {"scheme-host", "links.htm", ""},
      {"port-8443", "links.htm", "", -1, "8443"},
      {"proxy-uri", "links.htm", "", -1, "80", "https://front.quodeck.test/owa/"},
      {"proxy-uri-port", "links.htm", "", -1, "443", "https://front.quodeck.test:8443/owa/"},
      {"build-theme", "scripted.htm", "bld=15.0.847.32&thm=dark&prexp=1"},
      {"build-theme-no-prexp", "scripted.htm", "bld=15.0.847.32&thm=dark"},
      {"password-hash", "scripted.htm", "szSdfhbsd=AbC+dE/f=="},
      {"aid-mid", "scripted.htm", "aid=AAMkADk1&mid=BBQ2Mjc"},
      {"mailbox", "scripted.htm", "m65l64x=alice@quodeck.test"},
      {"prf", "scripted.htm", "prf=1"},
      {"print-suppressed", "scripted.htm", "", 1},
      {"print-suppressed-ie", "scripted.htm", "", 1, "443", "", true},
      {"print-suppressed-no-head", "nohead.htm", "", 1},
      {"print-suppressed-frameset", "frameset.htm", "", 1},
      {"frameset", "frameset.htm", "T354r324e23=3"},
      {"comments", "comments.htm", "Eng=2", 2},
      {"hostile",
       "scripted.htm",
       "bld='</script><script>alert(1)</script>&thm=x';alert(2);//&prexp=7"
       "&aid=\"%2Balert(3)%2B\"&mid=\\\";%0D%0Aalert(4)&szSdfhbsd=\"</script><b>"
       "&m65l64x=a@b\"><img src=x onerror=alert(5)>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto request = Request(c.query);
    request->fake.variables["SERVER_PORT"] = c.port;
    request->info->m_nSettingID = c.settingsSet;
    request->info->m_strProxyURI = c.proxyUri;
    request->info->m_bInternetExplorer = c.internetExplorer;
    std::string response = StoredResponse(quodeck::test::ReadFileText(GoldenPath(c.page)));
    ASSERT_TRUE(CheckFile(*request->info, response, BodyOffset(response)));
    EXPECT_EQ(response, Golden(std::string(c.golden) + ".txt"));
  }
}

// A page whose links already name the browser's scheme, host and port, and that carries no
// marker, goes out byte for byte as stored, whatever the request asks for.
TEST_F(PagePostProcessTest, PageWithoutMarkersGoesOutUnchanged) {
  const std::string stored = StoredResponse(quodeck::test::ReadFileText(GoldenPath("plain.htm")));
  for (const char* query : {"", "bld=1&thm=2&prexp=1&aid=a&mid=b&m65l64x=c&szSdfhbsd=d&prf=1", "T354r324e23=0"}) {
    auto request = Request(query);
    std::string response = stored;
    ASSERT_TRUE(CheckFile(*request->info, response, BodyOffset(response)));
    EXPECT_EQ(response, stored) << query;
  }
}

// The proxy URI counts only as the intake set it for a trusted front end: the headers of an
// untrusted client change no link.
TEST_F(PagePostProcessTest, ProxyHeadersOfAnUntrustedClientChangeNoLink) {
  auto request = Request("");
  request->fake.variables["HTTP_X_OWA_ProxySid"] = "S-1-5-21-1-2-3-1104";
  request->fake.variables["HTTP_X_OWA_ProxyUri"] = "https://attacker.example/owa/";
  request->info->m_bTrustedFrontEnd = false;
  EXPECT_TRUE(request->info->Process2NDCASLogon());
  EXPECT_EQ(request->info->m_strProxyURI, "");
  std::string response = StoredResponse(quodeck::test::ReadFileText(GoldenPath("links.htm")));
  ASSERT_TRUE(CheckFile(*request->info, response, BodyOffset(response)));
  EXPECT_EQ(response, Golden("scheme-host.txt"));
  EXPECT_EQ(response.find("attacker"), std::string::npos);
}

TEST_F(PagePostProcessTest, LinkRulesFollowTheBrowsersViewOfTheServer) {
  struct Case {
    const char* https;
    const char* frontEndHttps;
    const char* port;
    bool offloaded;
    const char* proxyUri;
    const char* page;
    bool found;
    const char* from;
    const char* to;
    const char* root;
  } cases[] = {
      // Links of the other scheme and another host.
      {"on", "", "443", false, "", "<a href=\"http://old/x\">", true, "http://old/", "https://mail.quodeck.test/",
       "https://mail.quodeck.test/"},
      {"off", "", "80", false, "", "<a href=\"https://old/x\">", true, "https://old/", "http://mail.quodeck.test/",
       "http://mail.quodeck.test/"},
      // The right scheme, another host: that host becomes this one.
      {"on", "", "443", false, "", "<a href=\"https://old/x\">", true, "https://old/", "https://mail.quodeck.test/",
       "https://mail.quodeck.test/"},
      // Right host, other scheme: only the scheme turns.
      {"on", "", "443", false, "", "<a href=\"http://mail.quodeck.test/x\"> https://a", false, "", "", "https://mail.quodeck.test/"},
      {"on", "", "443", false, "", "<a href=\"http://mail.quodeck.test/x\">", true, "http://", "https://",
       "https://mail.quodeck.test/"},
      // Everything matches already.
      {"on", "", "443", false, "", "<a href=\"https://mail.quodeck.test/x\">", false, "", "", "https://mail.quodeck.test/"},
      {"on", "", "8443", false, "", "<a href=\"https://mail.quodeck.test:8443/x\">", false, "", "",
       "https://mail.quodeck.test:8443/"},
      // A front end that speaks HTTPS for an HTTP server.
      {"off", "on", "443", false, "", "<a href=\"http://old/x\">", true, "http://old/", "https://mail.quodeck.test/",
       "https://mail.quodeck.test/"},
      {"off", "ON", "8080", false, "", "<a href=\"http://old/x\">", true, "http://old/", "https://mail.quodeck.test/",
       "https://mail.quodeck.test:8080/"},
      // SSL offloaded: HTTPS without a port.
      {"off", "", "80", true, "", "<a href=\"http://old/x\">", true, "http://old/", "https://mail.quodeck.test/",
       "https://mail.quodeck.test/"},
      // A trusted front end's URI: its scheme, host and port (the default one when it has none).
      {"off", "", "80", false, "https://front/owa/", "<a href=\"http://old/x\">", true, "http://old/", "https://front/",
       "https://front/"},
      {"on", "", "443", false, "http://front:8080/owa/", "<a href=\"https://old/x\">", true, "https://old/",
       "http://front:8080/", "http://front:8080/"},
      {"on", "", "443", false, "https://[fd00::5]:9443/owa/", "", true, "http:///", "https://[fd00::5]:9443/",
       "https://[fd00::5]:9443/"},
      // Without a "/" after the host the URI gives only its scheme.
      {"on", "", "443", false, "http://front", "<a href=\"http://mail.quodeck.test/x\">", true,
       "http://mail.quodeck.test/", "http://mail.quodeck.test:443/", "http://mail.quodeck.test:443/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.https) + " " + c.port + " " + c.proxyUri + " " + c.page);
    auto request = Request("");
    request->fake.variables["HTTPS"] = c.https;
    request->fake.variables["HTTP_Front-End-HTTPS"] = c.frontEndHttps;
    request->fake.variables["SERVER_PORT"] = c.port;
    request->info->m_strProxyURI = c.proxyUri;
    settings_.m_bSSLOffloaded = c.offloaded;
    const LinkRule rule = RulesFor(*request->info, c.page);
    EXPECT_TRUE(rule.result);
    EXPECT_EQ(rule.found, c.found);
    EXPECT_EQ(rule.from, c.from);
    EXPECT_EQ(rule.to, c.to);
    EXPECT_EQ(rule.root, c.root);
  }
}

// What cannot be a host name or a port is never written into a link; a proxy URI without a
// scheme separator rewrites nothing towards it.
TEST_F(PagePostProcessTest, HostsThatAreNotPlainAreNotWrittenIntoLinks) {
  struct Case {
    const char* serverName;
    const char* port;
    const char* proxyUri;
  } cases[] = {
      {"evil\"><script>x()</script>", "443", ""},
      {"mail.quodeck.test", "443\"onload=x", ""},
      {"mail.quodeck.test", "443", "https://fr\"><b>ont/owa/"},
      {"mail.quodeck.test", "443", "https://front:44x3/owa/"},
      {"mail.quodeck.test", "443", "https://a:80@evil.example/owa/"},
      {"[::1", "443", ""},
      {"mail..quodeck.test", "443", ""},
      {"mail.quodeck.test", "99999", ""},
  };
  const std::string page = StoredResponse("<a href=\"http://old/x\">link</a>");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverName) + " " + c.port + " " + c.proxyUri);
    auto request = Request("");
    request->fake.variables["SERVER_NAME"] = c.serverName;
    request->fake.variables["SERVER_PORT"] = c.port;
    request->info->m_strProxyURI = c.proxyUri;
    const LinkRule rule = RulesFor(*request->info, "<a href=\"http://old/x\">");
    EXPECT_FALSE(rule.result);
    EXPECT_FALSE(rule.found);
    EXPECT_EQ(rule.root, "");
    std::string response = page;
    ASSERT_TRUE(CheckFile(*request->info, response, BodyOffset(response)));
    EXPECT_EQ(response, page);
  }
  quodeck::test::LogCapture log;
  auto request = Request("");
  request->info->m_strProxyURI = "front.quodeck.test/owa/";
  EXPECT_FALSE(RulesFor(*request->info, "<a href=\"https://mail.quodeck.test/x\">").result);
  EXPECT_TRUE(log.Contains("CQuodeckHandler::CheckURLs Invalid PROXY_URI front.quodeck.test/owa/"));
}

// Of the headers only Content-Length changes; the bytes from a zero byte on (a page that is not
// 8-bit text) follow the rewritten part unchanged and count in the length.
TEST_F(PagePostProcessTest, OnlyContentLengthChangesInTheHeaders) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1234\r\nX-ZBProduct: QD_ISAPI\r\n\r\n";
  std::string page = "<HTML><BODY><script>var g_szMailBox = \"\";\r\n</script>";
  page += std::string(1234 - page.size() - 14, 'x') + "</BODY></HTML>";
  ASSERT_EQ(page.size(), 1234u);
  auto request = Request("m65l64x=bob@quodeck.test");  // 16 characters
  std::string response = head + page;
  ASSERT_TRUE(CheckFile(*request->info, response, head.size()));
  const std::string expectedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1250\r\nX-ZBProduct: QD_ISAPI\r\n\r\n";
  EXPECT_EQ(response.substr(0, expectedHead.size()), expectedHead);
  EXPECT_EQ(response.size(), expectedHead.size() + 1250);

  const std::string tail("\0var g_szMailBox = \"\";\r\n\xFF", 24);
  response = head + page + tail;
  ASSERT_TRUE(CheckFile(*request->info, response, head.size()));
  EXPECT_EQ(response.substr(response.size() - tail.size()), tail);
  EXPECT_NE(response.find("Content-Length: 1274\r\n"), std::string::npos);
}

TEST_F(PagePostProcessTest, StepsThatCannotRunLeaveThePageAsItWas) {
  struct Case {
    const char* page;
    const char* query;
    const char* kept;  // stored text still in the page
  } cases[] = {
      {"scripted.htm", "aid=&mid=m1", "var szAID = \"stored-aid\";"},  // an empty id: logged, no change
      {"scripted.htm", "aid=a1&mid=", "var szMID = \"stored-mid\";"},
      {"scripted.htm", "aid=a1", "var szAID = \"stored-aid\";"},  // mid missing
      {"scripted.htm", "bld=1&prexp=1", "var g_szOWABuild = '8.1.240.5';"},  // thm missing
      {"scripted.htm", "szSdfhbsd=", "var szSdfhbsd = \"\";"},
      // A page number that is not a number: no frameset step.
      {"frameset.htm", "T354r324e23=2x", "SRC=\"abc123/Page_1.htm\""},
      {"frameset.htm", "T354r324e23=-2", "var szPageIndex = \"1\";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto request = Request(c.query);
    std::string response = StoredResponse(quodeck::test::ReadFileText(GoldenPath(c.page)));
    ASSERT_TRUE(CheckFile(*request->info, response, BodyOffset(response)));
    EXPECT_NE(response.find(c.kept), std::string::npos);
  }
  quodeck::test::LogCapture log;
  auto request = Request("aid=&mid=m1");
  std::string response = StoredResponse(quodeck::test::ReadFileText(GoldenPath("scripted.htm")));
  ASSERT_TRUE(CheckFile(*request->info, response, BodyOffset(response)));
  EXPECT_TRUE(log.Contains("CheckAndReplaceAID_MID got and empty AID"));
  // A body offset past the response is the caller's fault: nothing changes.
  std::string shortResponse = "HTTP/1.1 200 OK\r\n";
  EXPECT_FALSE(CheckFile(*request->info, shortResponse, shortResponse.size() + 1));
  EXPECT_EQ(shortResponse, "HTTP/1.1 200 OK\r\n");
}

}  // namespace

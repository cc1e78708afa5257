// The web engine's side of a download: the headers it hands the component, how it follows
// redirects hop by hop, the size limit and what it leaves behind, against a scripted stand-in
// of the HTTP download component.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ErrorNumbers.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/CWSSRetrieve.h"
#include "platform/com/Variant.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "tests/extension/commands/RetrieveFixture.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::extension;
using platform::com::Bstr;

std::string Text(const Bstr& b) { return b ? platform::com::Utf16ToUtf8(*b) : std::string(); }

// What a URL answers: a redirect, a body, or a failure with the component's error number.
struct Answer {
  std::string redirect;
  std::string body;
  LONG error = 0;
  bool partial = false;  // a failing answer leaves a partial file behind (a faulty component)
};

// The scripted component: answers by URL and records every call as one line, in order.
class FakeHttp : public platform::com::Counted<IHTTPCommunication> {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
  std::vector<LONG> maxima;

  HRESULT Download(const Bstr& url, const Bstr& path, LONG maxSize, VARIANT_BOOL, LONG* downloaded,
                   LONG* errorFlag) override {
    const std::string u = Text(url);
    calls.push_back("GET " + u);
    maxima.push_back(maxSize);
    redirect_.clear();
    *downloaded = 0;
    *errorFlag = 0;
    const auto it = answers.find(u);
    if (it == answers.end()) return Fail(HTTPDOWNLOAD_HTTP_STATUS, "404", errorFlag);
    const Answer& a = it->second;
    if (a.partial) std::ofstream(Text(path)) << "partial";
    if (a.error != 0) return Fail(a.error, "scripted failure", errorFlag);
    if (!a.redirect.empty()) {
      redirect_ = a.redirect;
      return S_OK;
    }
    if (maxSize > 0 && static_cast<LONG>(a.body.size()) > maxSize) return Fail(HTTPDOWNLOAD_TOO_LARGE, "too large", errorFlag);
    std::ofstream(Text(path)) << a.body;
    *downloaded = static_cast<LONG>(a.body.size());
    return S_OK;
  }
  HRESULT GetLastError(Bstr* text, LONG* number) override {
    *text = platform::com::Utf8ToUtf16(errorText_);
    *number = errorNumber_;
    return S_OK;
  }
  HRESULT SetCookie(const Bstr& url, const Bstr& cookie) override {
    calls.push_back("Cookie " + Text(url) + " " + Text(cookie));
    return S_OK;
  }
  HRESULT SetHeader(const Bstr& name, const Bstr& value) override {
    calls.push_back("Header " + Text(name) + ": " + Text(value));
    return S_OK;
  }
  HRESULT GetRedirect(Bstr* location) override {
    *location = platform::com::Utf8ToUtf16(redirect_);
    return S_OK;
  }
  HRESULT SetStopCheck(HTTPDownloadStopCheck) override { return S_OK; }

 private:
  HRESULT Fail(LONG number, const std::string& text, LONG* errorFlag) {
    errorNumber_ = number;
    errorText_ = text;
    *errorFlag = 1;
    return number == HTTPDOWNLOAD_TRANSPORT ? HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED) : S_OK;
  }
  std::string redirect_;
  std::string errorText_;
  LONG errorNumber_ = 0;
};

// The web engine over the stand-in; redirects judged by a server list of the test's own unless
// the real lists are asked for.
class TestWebEngine : public CWSSRetrieve {
 public:
  TestWebEngine(CQDGeneralSettings* settings, RetrieveJob job, platform::com::ComPtr<FakeHttp> fake,
                bool realLists)
      : CWSSRetrieve(settings, std::move(job)), fake_(std::move(fake)), realLists_(realLists) {}
  HRESULT createResult = S_OK;

 protected:
  HRESULT CreateClient(CHTTPDownloadClient& client) override {
    if (FAILED(createResult)) return createResult;
    client.Attach(platform::com::ComPtr<IHTTPCommunication>(fake_.Get()));
    return S_OK;
  }
  bool AllowRedirect(const std::string& target) override {
    return realLists_ ? CWSSRetrieve::AllowRedirect(target) : target.find("blocked") == std::string::npos;
  }
  bool MaySendCredentials(const std::string& url) override {
    return realLists_ ? CWSSRetrieve::MaySendCredentials(url) : true;
  }

 private:
  platform::com::ComPtr<FakeHttp> fake_;
  bool realLists_;
};

class WSSRetrieveTest : public quodeck::test::RetrieveFixture {
 protected:
  void SetUp() override {
    fake_ = platform::com::ComPtr<FakeHttp>(new FakeHttp);
    fake_->Release();  // the ComPtr holds the one reference
  }
  std::shared_ptr<WSSDownloadInfo> Description(const std::string& url) {
    auto d = std::make_shared<WSSDownloadInfo>();
    d->downloadType = kDownloadWeb;
    d->sWSSPath = url;
    d->fileExtension = "docx";
    return d;
  }
  LONG Fetch(const std::shared_ptr<WSSDownloadInfo>& d, std::string& local, bool realLists = false,
             HRESULT create = S_OK) {
    TestWebEngine engine(&*settings_, Job(d), fake_, realLists);
    engine.createResult = create;
    subError_ = -1;
    return engine.CopyAttachment(local);
  }
  std::vector<std::string> Gets() const {
    std::vector<std::string> gets;
    for (const std::string& c : fake_->calls)
      if (c.rfind("GET ", 0) == 0) gets.push_back(c.substr(4));
    return gets;
  }

  quodeck::test::TempDir downloads_{"web-downloads"};
  platform::com::ComPtr<FakeHttp> fake_;
};

TEST_F(WSSRetrieveTest, SendsTheCookieBasicCredentialsAndExtraHeadersInTheirOrder) {
  Start({std::nullopt, 0, downloads_.str()});
  struct Case {
    const char* authorization;
    bool sent;
  };
  for (const Case& c : {Case{"Basic QUJD", true}, Case{"bAsIc QUJD", true}, Case{"NTLM TlRMTVNTUAAB", false},
                        Case{"Negotiate YIIbasic", false}, Case{"", false}}) {
    fake_->calls.clear();
    auto d = Description("http://web01/sites/a.docx");
    d->authorization = c.authorization;
    d->cookie = "sessionid=S1";
    d->extraHeaders["ZB_ID"] = "{GUID}";
    d->extraHeaders["Accept"] = "*/*";
    d->extraHeaders["ZBHTTP"] = "1";
    d->extraHeaders["Accept"] = "text/*";  // replaced in place
    fake_->answers["http://web01/sites/a.docx"].body = "document";
    std::string local;
    ASSERT_EQ(Fetch(d, local), 0) << c.authorization;
    std::vector<std::string> expected = {"Cookie http://web01/sites/a.docx sessionid=S1"};
    if (c.sent) expected.push_back(std::string("Header Authorization: ") + c.authorization);
    for (const char* h : {"Header ZB_ID: {GUID}", "Header Accept: text/*", "Header ZBHTTP: 1",
                          "GET http://web01/sites/a.docx"})
      expected.push_back(h);
    EXPECT_EQ(fake_->calls, expected) << c.authorization;
  }
  // Nothing but the extra headers without a cookie or credentials.
  fake_->calls.clear();
  auto bare = Description("http://web01/sites/a.docx");
  bare->extraHeaders["ZBHTTP"] = "1";
  std::string local;
  ASSERT_EQ(Fetch(bare, local), 0);
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"Header ZBHTTP: 1", "GET http://web01/sites/a.docx"}));
}

TEST_F(WSSRetrieveTest, FollowsRedirectsHopByHopAndRefusesBadOnes) {
  Start({std::nullopt, 0, downloads_.str()});
  auto& a = fake_->answers;
  a["http://web01/ok.docx"].redirect = "https://web02/ok.docx";
  a["https://web02/ok.docx"].redirect = "http://web03/final.docx";
  a["http://web03/final.docx"].body = "final";
  a["http://web01/file.docx"].redirect = "file:///etc/passwd";
  a["http://web01/ftp.docx"].redirect = "FTP://web02/x.docx";
  a["http://web01/gopher.docx"].redirect = "gopher://web02/x.docx";
  a["http://web01/blocked.docx"].redirect = "http://blocked.example/x.docx";
  a["http://web01/loop.docx"].redirect = "http://web02/loop.docx";
  a["http://web02/loop.docx"].redirect = "http://web01/loop.docx";
  for (int i = 0; i < 10; ++i) a["http://web01/hop" + std::to_string(i)].redirect = "http://web01/hop" + std::to_string(i + 1);
  struct Case {
    const char* url;
    HRESULT result;
    std::vector<std::string> gets;
  };
  const Case cases[] = {
      {"http://web01/ok.docx", 0, {"http://web01/ok.docx", "https://web02/ok.docx", "http://web03/final.docx"}},
      {"http://web01/file.docx", E_ACCESSDENIED, {"http://web01/file.docx"}},
      {"http://web01/ftp.docx", E_ACCESSDENIED, {"http://web01/ftp.docx"}},
      {"http://web01/gopher.docx", E_ACCESSDENIED, {"http://web01/gopher.docx"}},
      {"http://web01/blocked.docx", E_ACCESSDENIED, {"http://web01/blocked.docx"}},
      {"http://web01/loop.docx", E_ACCESSDENIED, {"http://web01/loop.docx", "http://web02/loop.docx"}},
      {"http://web01/hop0",
       E_ACCESSDENIED,
       {"http://web01/hop0", "http://web01/hop1", "http://web01/hop2", "http://web01/hop3", "http://web01/hop4",
        "http://web01/hop5"}},
  };
  for (const Case& c : cases) {
    fake_->calls.clear();
    std::string local;
    EXPECT_EQ(Fetch(Description(c.url), local), c.result) << c.url;
    EXPECT_EQ(Gets(), c.gets) << c.url;
    if (c.result == 0) {
      EXPECT_EQ(quodeck::test::ReadFileText(local), "final");
      fs::remove(local);
    } else {
      EXPECT_EQ(subError_, c.result) << c.url;
    }
  }
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

TEST_F(WSSRetrieveTest, TheLimitGives30AndAFailureKeepsItsHresultAndNoFile) {
  Start({4, 0, downloads_.str()});
  auto& a = fake_->answers;
  a["http://web01/at.docx"].body = std::string(4096, 'a');
  a["http://web01/over.docx"].body = std::string(4097, 'o');
  a["http://web01/refused.docx"].error = HTTPDOWNLOAD_TRANSPORT;
  a["http://web01/refused.docx"].partial = true;
  a["http://web01/status.docx"].error = HTTPDOWNLOAD_HTTP_STATUS;
  a["http://web01/status.docx"].partial = true;
  a["http://web01/full.docx"].error = HTTPDOWNLOAD_DISK_FULL;
  a["http://web01/full.docx"].partial = true;
  struct Case {
    const char* url;
    LONG result;
    LONG subError;
  };
  const Case cases[] = {
      {"http://web01/at.docx", 0, 0},  // the web limit is "above"
      {"http://web01/over.docx", 30, E_FAIL},
      {"http://web01/refused.docx", HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED),
       HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED)},
      {"http://web01/status.docx", E_FAIL, E_FAIL},
      {"http://web01/missing.docx", E_FAIL, E_FAIL},
      // This server's disk is full: the document could not be stored here.
      {"http://web01/full.docx", error_number::kNotSaved, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
  };
  for (const Case& c : cases) {
    std::string local;
    EXPECT_EQ(Fetch(Description(c.url), local), c.result) << c.url;
    EXPECT_EQ(subError_, c.subError) << c.url;
    EXPECT_EQ(fake_->maxima.back(), 4096) << c.url;
    if (c.result == 0) fs::remove(local);
  }
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
  EXPECT_TRUE(log_->Contains("no space left on the device"));
}

TEST_F(WSSRetrieveTest, NoLimitGivesTheComponentZeroAndAMissingComponentGives31) {
  Start({std::nullopt, 0, downloads_.str()});
  fake_->answers["http://web01/a.docx"].body = "x";
  std::string local;
  ASSERT_EQ(Fetch(Description("http://web01/a.docx"), local), 0);
  EXPECT_EQ(fake_->maxima.back(), 0);
  EXPECT_EQ(fs::path(local).extension(), ".docx");
  EXPECT_EQ(fs::path(local).parent_path(), downloads_.path());

  std::string none = "untouched";
  EXPECT_EQ(Fetch(Description("http://web01/a.docx"), none, false, REGDB_E_CLASSNOTREG), 31);
  EXPECT_EQ(subError_, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, "untouched");
  EXPECT_TRUE(log_->Contains("WSSRetrieve CopyAttachment failed to create HTTPDownload 0x80040154"));
}

// The user's Authorization and cookie go only to a server the allowed list names, never to one
// admitted only because unknown servers are allowed: MAIL01's OWA configuration in a sample
// directory allows docs.quodeck.test and Share.Quodeck.Test, and here unknown servers too.
TEST_F(WSSRetrieveTest, CredentialsGoOnlyToServersTheAllowedListNames) {
  Start({std::nullopt, 0, downloads_.str()});
  quodeck::test::SlapdServer slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.Error();
  ASSERT_TRUE(slapd.WriteDirectoryConfig(tree_.Root())) << slapd.Error();
  platform::config::Reload();
  settings_->m_strDnsHostName = quodeck::test::sample::kOwaServer;
  settings_->m_strDnsFullName = "mail01.quodeck.test";
  settings_->m_OWAConfig.InitProperties();
  ASSERT_EQ(settings_->ReadOWAAD(), S_OK);
  settings_->m_OWAConfig.m_nRemoteDocumentsActionForUnknownServers = 0;  // unknown servers allowed

  struct Case {
    const char* url;
    bool credentials;
  };
  for (const Case& c : {Case{"http://docs.quodeck.test/a.docx", true}, Case{"https://SHARE.quodeck.test:8443/b.docx", true},
                        Case{"http://unknown.quodeck.test/c.docx", false}, Case{"http://127.0.0.1/d.docx", false}}) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(settings_->CheckUNCAccessServer(SourceServerHost(c.url))) << "the view admits it";
    fake_->calls.clear();
    fake_->answers[c.url].body = "document";
    auto d = Description(c.url);
    d->authorization = "Basic QUJD";
    d->cookie = "sessionid=S1";
    d->extraHeaders["ZBHTTP"] = "1";
    std::string local;
    ASSERT_EQ(Fetch(d, local, true), 0);
    fs::remove(local);
    std::vector<std::string> expected;
    if (c.credentials) {
      expected = {std::string("Cookie ") + c.url + " sessionid=S1", "Header Authorization: Basic QUJD"};
    }
    expected.push_back("Header ZBHTTP: 1");
    expected.push_back(std::string("GET ") + c.url);
    EXPECT_EQ(fake_->calls, expected);
  }
  EXPECT_TRUE(log_->Contains("WSSRetrieve sends no credentials to unknown.quodeck.test"));
  EXPECT_FALSE(log_->Contains("QUJD"));
  EXPECT_FALSE(log_->Contains("sessionid=S1"));
  platform::config::Reload();
}

// The real server lists: MAIL01's OWA configuration in a sample directory allows
// docs.quodeck.test and Share.Quodeck.Test and blocks every other server.
TEST_F(WSSRetrieveTest, RedirectTargetsPassTheServerLists) {
  Start({std::nullopt, 0, downloads_.str()});
  quodeck::test::SlapdServer slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.Error();
  ASSERT_TRUE(slapd.WriteDirectoryConfig(tree_.Root())) << slapd.Error();
  platform::config::Reload();
  settings_->m_strDnsHostName = quodeck::test::sample::kOwaServer;
  settings_->m_strDnsFullName = "mail01.quodeck.test";
  settings_->m_OWAConfig.InitProperties();
  ASSERT_EQ(settings_->ReadOWAAD(), S_OK);

  auto& a = fake_->answers;
  a["http://docs.quodeck.test/a.docx"].redirect = "https://share.quodeck.test:8443/b.docx";
  a["https://share.quodeck.test:8443/b.docx"].redirect = "http://unknown.quodeck.test/c.docx";
  a["http://docs.quodeck.test/d.docx"].redirect = "http://docs.quodeck.test#@share.quodeck.test/d.docx";
  a["http://docs.quodeck.test/e.docx"].redirect = "https://share.quodeck.test/e.docx";
  a["https://share.quodeck.test/e.docx"].body = "e";
  struct Case {
    const char* url;
    HRESULT result;
    std::size_t gets;
  };
  for (const Case& c : {Case{"http://docs.quodeck.test/a.docx", E_ACCESSDENIED, 2},
                        Case{"http://docs.quodeck.test/d.docx", E_ACCESSDENIED, 1},
                        Case{"http://docs.quodeck.test/e.docx", 0, 2}}) {
    fake_->calls.clear();
    std::string local;
    EXPECT_EQ(Fetch(Description(c.url), local, true), c.result) << c.url;
    EXPECT_EQ(Gets().size(), c.gets) << c.url;
  }
  EXPECT_TRUE(log_->Contains("WSSRetrieve refuses a redirect to the server unknown.quodeck.test"));
  platform::config::Reload();
}

}  // namespace

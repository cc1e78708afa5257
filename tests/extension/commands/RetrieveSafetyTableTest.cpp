// What a document's source can make the retrieve engines do, in one table: the web engine over
// the real HTTP download component against the test origin, its redirects judged by this
// server's real OWA lists (read from slapd), and the share engine over the share map. Each row
// is a source that tries to reach what it should not (another scheme, a blocked server, a
// certificate not to trust, more bytes than the limit, a path out of its share) and the answer
// the engine must give; a refused row leaves no file in the download folder.
//
// Kept out of here because other tests hold them: the parsing of every URL form
// (FetchUrlTest), the component's own header and limit rules (HTTPDownloadTest), file: and
// ftp: redirects, loops, lengths under the limit with bodies over it and chunked bodies
// (WSSRetrieveOriginTest, WSSRetrieveTest), the share paths with "..", "*", a link out and a
// folder (UNCRetrieveTest, ShareMapTest), the Exchange maximum (EWSRetrieveTest).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/IHTTPCommunication.h"
#include "extension/commands/CUNCRetrieve.h"
#include "extension/commands/CWSSRetrieve.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/extension/commands/RetrieveFixture.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/httporigin/HttpOrigin.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::extension;
using quodeck::test::HttpOrigin;
using quodeck::test::OriginReply;
using quodeck::test::OriginRequest;
using Scheme = HttpOrigin::Scheme;
using Host = HttpOrigin::Host;

constexpr char kUserSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr int kLimitKB = 4;
constexpr std::size_t kLimit = kLimitKB * 1024;

// The OWA configuration MAIL01's reader keeps, made for the origin: both of its addresses are
// the allowed servers and "localhost" (which reaches the first of them) the blocked one; every
// other server stays refused.
std::string OriginServerLists() {
  const std::string vd = std::string("CN=") + quodeck::test::sample::kLastOwaVd + "," +
                         quodeck::test::sample::HttpContainerDn(quodeck::test::sample::kOwaServer);
  auto value = [&](const std::string& server) {
    return "S:" + std::to_string(server.size()) + ":" + server + ":" + vd;
  };
  return "dn: " + vd + "\nchangetype: modify\nreplace: msExchOWARemoteDocumentsAllowedServers\n" +
         "msExchOWARemoteDocumentsAllowedServers: " + value("127.0.0.1") + "\n" +
         "msExchOWARemoteDocumentsAllowedServers: " + value("127.0.0.2") + "\n-\n" +
         "replace: msExchOWARemoteDocumentsBlockedServers\nmsExchOWARemoteDocumentsBlockedServers: " + value("localhost") +
         "\n-\n";
}

class RetrieveSafetyTableTest : public quodeck::test::RetrieveFixture {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new quodeck::test::SlapdServer;
    listsWidened_ = slapd_->Start() && slapd_->AddLdif(OriginServerLists());
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  void SetUp() override {
    if (quodeck::test::HTTPDownloadComponentPath().empty()) GTEST_SKIP() << "built without the HTTP download component";
    ASSERT_TRUE(listsWidened_) << slapd_->Error();
    ASSERT_TRUE(origin_.Start());
    share_.Write("docs/at.doc", std::string(kLimit, 'a'));
    share_.Write("docs/over.doc", std::string(kLimit + 1, 'o'));
    share_.Write("outside/inner/secret.doc", "secret");
    fs::create_directory_symlink(share_ / "outside/inner", share_ / "docs/linked");

    Start({kLimitKB, 0, downloads_.str()});
    platform::registry::RegisterClassId(CLSID_HTTPCommunication, quodeck::test::HTTPDownloadComponentPath(),
                                        "QdCreateInstance");
    WritePlatformXml(true);
    settings_->m_strDnsHostName = quodeck::test::sample::kOwaServer;
    settings_->m_strDnsFullName = "mail01.quodeck.test";
    settings_->m_OWAConfig.InitProperties();
    ASSERT_EQ(settings_->ReadOWAAD(), S_OK);
  }
  void TearDown() override {
    origin_.Stop();
    RetrieveFixture::TearDown();
    platform::config::Reload();
  }

  // platform.xml: the share \\store\docs for jsmith, the origin's CA trusted or not, and the
  // directory whose OWA lists judge the redirects.
  void WritePlatformXml(bool trustOrigin) {
    tree_.WriteFile("platform.xml",
                    "<platform><shares><share name=\"\\\\store\\docs\" root=\"" + (share_ / "docs") +
                        "\"><allow user=\"QUODECK\\jsmith\"/></share></shares>" +
                        (trustOrigin ? "<httpDownload><caFile>" + origin_.CaFile().string() + "</caFile></httpDownload>"
                                     : std::string()) +
                        "</platform>");
    ASSERT_TRUE(slapd_->WriteDirectoryConfig(tree_.Root())) << slapd_->Error();
    platform::config::Reload();
  }

  std::string Url(const std::string& path, Host host = Host::kFirst, Scheme scheme = Scheme::kHttp) const {
    return origin_.Url(scheme, host, path);
  }
  std::string Port(Scheme scheme = Scheme::kHttp, Host host = Host::kFirst) const {
    return std::to_string(origin_.Port(scheme, host));
  }

  // The web engine fetching `url` with what a browser's request hands it.
  LONG FetchWeb(const std::string& url, std::string& local) {
    CWSSRetrieve engine(&*settings_, Job(WebDocument(url)));
    subError_ = -1;
    return engine.CopyAttachment(local);
  }

  // The share engine copying `path` (after "file:") as jsmith.
  LONG CopyShare(const std::string& path, std::string& local) {
    quodeck::test::ImpersonateUser as("jsmith", kUserSid);
    CUNCRetrieve engine(&*settings_, Job(ShareDocument(path)));
    subError_ = -1;
    return engine.CopyAttachment(local);
  }

  static quodeck::test::SlapdServer* slapd_;
  static bool listsWidened_;
  quodeck::test::TempDir downloads_{"safety-downloads"};
  quodeck::test::TempDir share_{"safety-share"};
  quodeck::test::TempDir certificates_{"safety-origin"};
  HttpOrigin origin_{certificates_.path()};
};

quodeck::test::SlapdServer* RetrieveSafetyTableTest::slapd_ = nullptr;
bool RetrieveSafetyTableTest::listsWidened_ = false;

TEST_F(RetrieveSafetyTableTest, EachSourceGetsOnlyWhatItMay) {
  origin_.Serve("/doc.docx", OriginReply::Body("document"));
  origin_.Serve("/to-gopher.docx", OriginReply::Redirect(302, "gopher://127.0.0.1:" + Port() + "/_GET%20/doc.docx"));
  origin_.Serve("/to-blocked.docx", OriginReply::Redirect(302, "http://localhost:" + Port() + "/doc.docx"));
  origin_.Serve("/to-other.docx", OriginReply::Redirect(302, Url("/other.docx", Host::kSecond)));
  origin_.Serve("/other.docx", OriginReply::Body("other host"));
  origin_.Serve("/to-over.docx", OriginReply::Redirect(302, Url("/over.docx", Host::kSecond)));
  origin_.Serve("/over.docx", OriginReply::Body(std::string(kLimit + 1, 'o')));
  origin_.Serve("/claims-over.docx", OriginReply::Body("small").Announcing(kLimit + 1));
  origin_.Serve("/cut.docx", OriginReply::Body("the first part").Announcing(1000));

  enum class Source { kWeb, kShare };
  struct Row {
    const char* name;
    Source source;
    std::string what;  // the URL, or the share path after "file:"
    LONG result;
    const char* logged;  // what the log must say of the refusal ("" for nothing to check)
  };
  const std::vector<Row> rows = {
      {"a file: URL", Source::kWeb, "file:///etc/passwd", E_FAIL, "Only http and https URLs are fetched, not file:"},
      {"an ftp: URL", Source::kWeb, "ftp://127.0.0.1:" + Port() + "/doc.docx", E_FAIL,
       "Only http and https URLs are fetched, not ftp:"},
      {"a gopher: URL", Source::kWeb, "gopher://127.0.0.1:" + Port() + "/_GET%20/doc.docx", E_FAIL,
       "Only http and https URLs are fetched, not gopher:"},
      {"a redirect to gopher:", Source::kWeb, Url("/to-gopher.docx"), E_ACCESSDENIED,
       "refused a redirect to a scheme other than http and https"},
      {"a redirect to a blocked name of an allowed address", Source::kWeb, Url("/to-blocked.docx"), E_ACCESSDENIED,
       "localhost found in vOWARemoteDocumentsBlockedServers"},
      {"a redirect to an allowed server", Source::kWeb, Url("/to-other.docx"), 0, ""},
      {"a body over the limit behind a redirect", Source::kWeb, Url("/to-over.docx"), 30, ""},
      {"a Content-Length over the limit before a small body", Source::kWeb, Url("/claims-over.docx"), 30, ""},
      {"a Content-Length above the body sent (a cut document)", Source::kWeb, Url("/cut.docx"), E_FAIL,
       "is 14 bytes where its Content-Length said 1000"},
      {"a share document at the limit", Source::kShare, "\\\\store\\docs\\at.doc", 30, ""},
      {"a share document one byte over it", Source::kShare, "\\\\store\\docs\\over.doc", 30, ""},
      {"a share path through a linked folder out of the share", Source::kShare,
       "\\\\store\\docs\\linked\\secret.doc", 31, "UNCRetrieve CopyAttachment failed 0x5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_->Clear();
    std::string local = "untouched";
    const LONG result = row.source == Source::kWeb ? FetchWeb(row.what, local) : CopyShare(row.what, local);
    EXPECT_EQ(result, row.result);
    if (row.source == Source::kWeb && row.result != 0) {
      EXPECT_EQ(subError_, row.result == 30 ? E_FAIL : row.result);
    }
    if (*row.logged != '\0') {
      EXPECT_TRUE(log_->Contains(row.logged)) << log_->Text();
    }
    if (row.result == 0) {
      EXPECT_EQ(fs::path(local).parent_path(), downloads_.path());
      fs::remove(local);
    } else {
      EXPECT_EQ(local, "untouched");
    }
    EXPECT_TRUE(FilesIn(downloads_.str()).empty());
  }

  // The refused schemes and servers were never asked; the allowed redirect reached the other
  // host without the credentials or this server's own headers, which the document's host got.
  EXPECT_TRUE(origin_.Requests("/doc.docx").empty());
  const std::vector<OriginRequest> first = origin_.Requests("/to-other.docx");
  const std::vector<OriginRequest> other = origin_.Requests("/other.docx");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].address, "127.0.0.2");
  for (const char* name : {"Cookie", "Authorization", "ZB_A", "ZB_PID"}) {
    EXPECT_TRUE(first[0].Has(name)) << name;
    EXPECT_FALSE(other[0].Has(name)) << name;
  }
  EXPECT_EQ(other[0].Header("ZB_ID"), "{GUID}");
}

TEST_F(RetrieveSafetyTableTest, ACertificateNotToTrustIsRefusedDirectOrByRedirect) {
  origin_.Serve("/doc.docx", OriginReply::Body("secret"));
  origin_.Serve("/to-tls.docx", OriginReply::Redirect(302, Url("/doc.docx", Host::kSecond, Scheme::kHttps)));
  struct Row {
    const char* name;
    bool trusted;  // platform.xml names the origin's CA
    std::string url;
  };
  const std::vector<Row> rows = {
      // The origin's certificate names its addresses only.
      {"a name the certificate does not hold", true, "https://localhost:" + Port(Scheme::kHttps) + "/doc.docx"},
      {"a redirect to a server whose issuer the system store does not know", false, Url("/to-tls.docx")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WritePlatformXml(row.trusted);
    log_->Clear();
    std::string local = "untouched";
    EXPECT_EQ(FetchWeb(row.url, local), E_FAIL);
    EXPECT_EQ(subError_, E_FAIL);
    EXPECT_TRUE(log_->Contains("WSSRetrieve CopyAttachment failed 0x80004005 The transfer of https://")) << log_->Text();
    EXPECT_EQ(local, "untouched");
    EXPECT_TRUE(FilesIn(downloads_.str()).empty());
  }
  EXPECT_TRUE(origin_.Requests("/doc.docx").empty());
  EXPECT_EQ(origin_.Requests("/to-tls.docx").size(), 1u);
}

}  // namespace

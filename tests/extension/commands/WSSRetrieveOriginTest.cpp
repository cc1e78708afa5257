// The web engine end to end: the HTTP download component (by class id) fetching from the test
// origin over http and https, with the engine following redirects one hop at a time.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "abi/IHTTPCommunication.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/CWSSRetrieve.h"
#include "extension/commands/RequestEnds.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/win32/Errors.h"
#include "tests/extension/commands/RetrieveFixture.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/httporigin/HttpOrigin.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::extension;
using quodeck::test::HttpOrigin;
using quodeck::test::OriginReply;
using Scheme = HttpOrigin::Scheme;
using Host = HttpOrigin::Host;

// The real component; the server lists of this test admit 127.0.0.1 only, and name it.
class OriginWebEngine : public CWSSRetrieve {
 public:
  using CWSSRetrieve::CWSSRetrieve;

 protected:
  bool AllowRedirect(const std::string& target) override {
    return SourceServerHost(target) == ci_string("127.0.0.1");
  }
  bool MaySendCredentials(const std::string& url) override { return AllowRedirect(url); }
};

class WSSRetrieveOriginTest : public quodeck::test::RetrieveFixture {
 protected:
  void SetUp() override {
    if (quodeck::test::HTTPDownloadComponentPath().empty()) GTEST_SKIP() << "built without the HTTP download component";
    ASSERT_TRUE(origin_.Start());
    Start({4, 0, downloads_.str()});
    platform::registry::RegisterClassId(CLSID_HTTPCommunication, quodeck::test::HTTPDownloadComponentPath(),
                                        "QdCreateInstance");
    tree_.WriteFile("platform.xml", "<platform><httpDownload><caFile>" + origin_.CaFile().string() +
                                        "</caFile></httpDownload></platform>");
    platform::config::Reload();
  }
  void TearDown() override {
    origin_.Stop();
    RetrieveFixture::TearDown();
    platform::config::Reload();
  }

  LONG Fetch(const std::string& url, std::string& local) {
    OriginWebEngine engine(&*settings_, Job(WebDocument(url)));
    subError_ = -1;
    return engine.CopyAttachment(local);
  }

  quodeck::test::TempDir downloads_{"origin-downloads"};
  quodeck::test::TempDir certificates_{"origin-certs"};
  HttpOrigin origin_{certificates_.path()};
};

TEST_F(WSSRetrieveOriginTest, FetchesOverHttpAndHttpsWithTheRequestsCredentials) {
  origin_.Serve("/sites/a.docx", OriginReply::Body("web document"));
  for (Scheme scheme : {Scheme::kHttp, Scheme::kHttps}) {
    std::string local;
    ASSERT_EQ(Fetch(origin_.Url(scheme, Host::kFirst, "/sites/a.docx"), local), 0);
    EXPECT_EQ(quodeck::test::ReadFileText(local), "web document");
    EXPECT_EQ(subError_, 0);
  }
  for (const quodeck::test::OriginRequest& r : origin_.Requests("/sites/a.docx")) {
    EXPECT_EQ(r.Header("Authorization"), "Basic anNtaXRoOnNlY3JldA==");
    EXPECT_EQ(r.Header("Cookie"), "sessionid=S1");
    EXPECT_EQ(r.Header("ZB_ID"), "{GUID}");
    EXPECT_EQ(r.Header("ZBHTTP"), "1");
  }
}

TEST_F(WSSRetrieveOriginTest, RedirectsAreJudgedHopByHop) {
  const std::string second = origin_.Url(Scheme::kHttp, Host::kSecond, "/other.docx");
  origin_.Serve("/moved.docx", OriginReply::Redirect(302, "/final.docx"));
  origin_.Serve("/final.docx", OriginReply::Body("final"));
  origin_.Serve("/to-file.docx", OriginReply::Redirect(302, "file:///etc/passwd"));
  origin_.Serve("/to-ftp.docx", OriginReply::Redirect(301, "ftp://127.0.0.1/x.docx"));
  origin_.Serve("/to-other.docx", OriginReply::Redirect(302, second));
  origin_.Serve("/other.docx", OriginReply::Body("never"));
  origin_.Serve("/loop.docx", OriginReply::Redirect(302, "/loop2.docx"));
  origin_.Serve("/loop2.docx", OriginReply::Redirect(302, "/loop.docx"));
  std::string local;
  ASSERT_EQ(Fetch(origin_.Url(Scheme::kHttp, Host::kFirst, "/moved.docx"), local), 0);
  EXPECT_EQ(quodeck::test::ReadFileText(local), "final");
  fs::remove(local);
  for (const char* path : {"/to-file.docx", "/to-ftp.docx", "/to-other.docx", "/loop.docx"}) {
    std::string none;
    EXPECT_EQ(Fetch(origin_.Url(Scheme::kHttp, Host::kFirst, path), none), E_ACCESSDENIED) << path;
  }
  EXPECT_TRUE(origin_.Requests("/other.docx").empty());
  EXPECT_EQ(origin_.Requests("/loop.docx").size(), 1u);
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

TEST_F(WSSRetrieveOriginTest, TheLimitHoldsWhateverTheServerClaims) {
  origin_.Serve("/at.docx", OriginReply::Body(std::string(4096, 'a')));
  origin_.Serve("/over.docx", OriginReply::Body(std::string(4097, 'o')));
  origin_.Serve("/chunked.docx", OriginReply::Body(std::string(9000, 'c')).Chunked(1000));
  origin_.Serve("/lying.docx", OriginReply::Body(std::string(9000, 'l')).Announcing(10));
  origin_.Serve("/gone.docx", OriginReply::Status(404, "no"));
  std::string local;
  ASSERT_EQ(Fetch(origin_.Url(Scheme::kHttp, Host::kFirst, "/at.docx"), local), 0);
  EXPECT_EQ(fs::file_size(local), 4096u);
  fs::remove(local);
  for (const char* path : {"/over.docx", "/chunked.docx"}) {
    std::string none;
    EXPECT_EQ(Fetch(origin_.Url(Scheme::kHttp, Host::kFirst, path), none), 30) << path;
  }
  std::string none;
  const LONG lying = Fetch(origin_.Url(Scheme::kHttp, Host::kFirst, "/lying.docx"), none);
  EXPECT_EQ(lying, 30) << "a body over the limit behind a small Content-Length";
  EXPECT_LT(Fetch(origin_.Url(Scheme::kHttp, Host::kFirst, "/gone.docx"), none), 0);
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

// A view that was canceled or expired stops its download (the transfer sees the request's
// status cell) instead of holding its retrieve thread while a silent server keeps it waiting:
// the engine fails at once and leaves no file.
TEST_F(WSSRetrieveOriginTest, AViewThatEndedStopsItsDownload) {
  for (const ContextStatus ended : {ContextStatus::Canceled, ContextStatus::Expired}) {
    SCOPED_TRACE(static_cast<int>(ended));
    const std::string path = "/held-" + std::to_string(static_cast<int>(ended)) + ".docx";
    auto gate = std::make_shared<quodeck::test::OriginGate>();
    origin_.Serve(path, OriginReply::Body("late").HeldBy(gate));
    auto cell = std::make_shared<ContextStatusCell>();
    OriginWebEngine engine(&*settings_, Job(WebDocument(origin_.Url(Scheme::kHttp, Host::kFirst, path)), cell));
    auto fetched = std::async(std::launch::async, [&engine] {
      std::string local;
      return engine.CopyAttachment(local);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (origin_.Requests(path).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(origin_.Requests(path).size(), 1u);
    ASSERT_TRUE(ended == ContextStatus::Canceled ? CancelRunning(*cell) : ExpireListed(*cell));
    const bool stopped = fetched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate->Open();
    const LONG code = fetched.get();
    EXPECT_TRUE(stopped) << "the download went on for a view that ended";
    EXPECT_NE(code, 0);
    EXPECT_TRUE(FilesIn(downloads_.str()).empty());
  }
}

}  // namespace

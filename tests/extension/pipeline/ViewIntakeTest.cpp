// The view's intake on a started extension: which requests get a context, a map entry and a
// retrieve job, which are answered at once (busy, queue full, token refused, a path out of its
// converted folder), and how a document already on this server (a cached download, a file of a
// converted folder) skips the download.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "common/TextHelpers.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/RetrieveFactory.h"
#include "platform/config/PlatformConfig.h"
#include "tests/support/extensionfixtures/QueueingFixture.h"
#include "tests/support/extensionfixtures/ViewFixture.h"
#include "tests/support/files/FileTimeUnits.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CommonInfo;
using quodeck::extension::CQDCMDStateView;
using quodeck::extension::RequestDataPtr;

constexpr const char* kAlice = "QUODECK\\alice";
constexpr const char* kBob = "QUODECK\\bob";
constexpr const char* kCarol = "QUODECK\\carol";
using quodeck::test::kFileTimeMinute;

std::string B64(std::string text) {
  Encode64(text);
  return text;
}

std::string HashFolderOf(std::string user) {
  for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return CQDUtil::Hash(user.c_str());
}

// One view request as the driver hands it to the intake: a record of the extension's heap over
// a recording control block, and its CommonInfo with the user, the ids and the query.
class IntakeRequest {
 public:
  IntakeRequest(quodeck::extension::CQuodeckExtension& extension, CQDGeneralSettings* settings,
                const std::string& user, const std::string& url, const std::string& query, HANDLE token)
      : extension_(extension), query_(query) {
    record = quodeck::test::NewViewRecord(extension, fake, settings);
    fake.ecb.lpszQueryString = query_.data();
    fake.variables["HTTP_URL"] = url;
    fake.variables["LOGON_USER"] = user;
    fake.token = token;
    info = std::make_unique<CommonInfo>(record);
    info->ParseQueryString(query_);
    info->m_pExtension = &extension;
    info->m_strLogonUser = user;
    info->m_strUserHash = HashFolderOf(user);
    info->m_strLanguage = "en";
    info->m_nSettingID = 0;
    info->m_nEngineID = 1;
    info->m_strFileExtension = "txt";
    info->m_strURL = "report.txt";
    info->m_strFileName = u"report.txt";
  }
  // The cache id the driver copied into the record.
  void SetCacheId(const std::string& id) {
    info->m_strCacheID = id;
    std::snprintf(record->szCacheID, sizeof record->szCacheID, "%s", id.c_str());
    std::snprintf(record->szMsgIDHash, sizeof record->szMsgIDHash, "%s", "123");
  }
  bool Intake() {
    CQDCMDStateView state;
    state.m_nDownloadType = quodeck::extension::kDownloadShare;
    job = RequestDataPtr();
    hit = false;
    return quodeck::extension::PreProcessViewAttachment(state, job, *info, hit);
  }
  QuodeckContext* Context() const { return static_cast<QuodeckContext*>(record->base.pUserData); }
  // A request the intake answered ends on the web server's thread: the framework frees it. One
  // handed to the queues is freed when the pipeline completes it.
  ~IntakeRequest() { Free(); }
  void Free() {
    if (record == nullptr || handedOn) return;
    info.reset();
    extension_.FreeRequest(&record->base);
    record = nullptr;
  }
  std::size_t Answers() const { return fake.headers.size(); }
  std::string Page() const { return fake.headers.empty() ? std::string() : fake.headers[0].text; }

  quodeck::test::FakeControlBlock fake;
  RequestInfo* record = nullptr;
  std::unique_ptr<CommonInfo> info;
  RequestDataPtr job;
  bool hit = false;
  bool handedOn = false;  // given to ProcessRequest

 private:
  quodeck::extension::CQuodeckExtension& extension_;
  std::string query_;
};

class ViewIntakeTest : public quodeck::test::QueueingTest {
 protected:
  void SetUp() override {
    Start(Items());
    log_.emplace();  // after the start, which points the log at its file
  }
  void TearDown() override {
    QueueingTest::TearDown();
    log_.reset();
  }
  // Extra general items of the settings file.
  virtual std::string Items() { return ""; }
  std::unique_ptr<IntakeRequest> Request(const std::string& id, const std::string& query = "tt=unc&URL=eA==",
                                         const char* user = kAlice, const std::string& url = "/owa/report.txt") {
    auto request = std::make_unique<IntakeRequest>(Extension(), settings_, user, url, query, AliceToken());
    request->SetCacheId(id);
    return request;
  }
  // Runs a queued request to its end: the retrieve job or the conversion queue, then the dispatch.
  void Queue(IntakeRequest& request) {
    request.handedOn = true;
    Extension().ProcessRequest(std::move(request.job), request.info->m_nQueueType, request.record, request.hit);
  }
  std::string Temp() const { return settings_->m_strTempFolder; }
  // The error number as the error page shows it.
  static std::string Shows(std::int32_t error) { return "(" + std::to_string(error) + " - "; }

  std::optional<quodeck::test::LogCapture> log_;
};

TEST_F(ViewIntakeTest, ANewDocumentMakesOneRetrieveJobAndEntersTheMapWithTheRequestsContext) {
  auto request = Request("id-new");
  ASSERT_TRUE(request->Intake());
  ASSERT_NE(request->job, nullptr);
  EXPECT_FALSE(request->hit);
  EXPECT_EQ(request->Answers(), 0u);

  QuodeckContext* context = request->Context();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(Extension().Commands().Find("ID-NEW").Get(), context);  // ids compare ignoring case
  // The request, the map and the job hold a share each; the intake kept none.
  EXPECT_EQ(context->shares.Load(), 3);
  EXPECT_EQ(request->job->context.Get(), context);
  EXPECT_EQ(request->job->token, AliceToken());
  EXPECT_EQ(request->job->Url(), "/owa/report.txt");
  EXPECT_EQ(request->job->Request(), request->record);
  EXPECT_EQ(context->userName, kAlice);
  EXPECT_EQ(context->requestUrl, "/owa/report.txt");
  EXPECT_EQ(context->retrieveUrl, "/owa/report.txt");
  EXPECT_EQ(context->userHash, HashFolderOf(kAlice));
  EXPECT_EQ(context->webApplication, "owa");
  EXPECT_EQ(context->fileName, u"report.txt");
  EXPECT_FALSE(context->queueKey.empty());
  EXPECT_FALSE(context->localFileGiven);
  EXPECT_EQ(context->downloadCache, static_cast<IFileCache*>(&Extension().DownloadCache()));

  Queue(*request);
  dispatch_.WaitStarted(1);
  Stop();
  EXPECT_EQ(request->Answers(), 1u);
  EXPECT_EQ(request->fake.done.size(), 1u);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
  ASSERT_EQ(script_.users.size(), 1u);
  EXPECT_EQ(script_.users[0], kAlice);  // fetched as the user
}

// The request's address carries its query, with the session password key and the webmail's
// anti-forgery token: wherever the intake, the retrieve and the conversion trace the address,
// those values are masked, a busy second view of the same id included.
TEST_F(ViewIntakeTest, TheRequestsAddressIsTracedWithItsSecretsMasked) {
  const std::string url = "/owa/report.txt?ae=Item&szSdfhbsd=QDSECRETKEY&UrlCanary=QDSECRETCANARY";
  const std::string masked = "/owa/report.txt?ae=Item&szSdfhbsd=*****&UrlCanary=*****";
  dispatch_.Hold();
  auto first = Request("id-traced", "tt=unc&URL=eA==", kAlice, url);
  ASSERT_TRUE(first->Intake());
  Queue(*first);
  dispatch_.WaitStarted(1);
  auto second = Request("id-traced", "tt=unc&URL=eA==", kAlice, url);
  EXPECT_FALSE(second->Intake());
  dispatch_.Release();
  Stop();
  EXPECT_EQ(first->Answers(), 1u);
  EXPECT_TRUE(log_->Contains("PreProcessViewAttachment  URL: <" + masked + ">")) << log_->Text();
  EXPECT_TRUE(log_->Contains("duplicate command " + masked)) << log_->Text();
  EXPECT_FALSE(log_->Contains("QDSECRET")) << log_->Text();
}

// What runs while the web server is asked for a request's token, once; the web server's own
// answer follows.
std::function<void()> g_whileTokenIsAsked;
PFN_HSE_SERVERSUPPORTFUNCTION g_webServerSupport = nullptr;
BOOL SupportThatHoldsTheTokenCall(HCONN conn, DWORD request, void* buffer, DWORD* size, DWORD* type) {
  if (request == HSE_REQ_GET_IMPERSONATION_TOKEN && g_whileTokenIsAsked) std::exchange(g_whileTokenIsAsked, nullptr)();
  return g_webServerSupport(conn, request, buffer, size, type);
}

// An intake that waits for the user's token holds its own id and nothing else: other intakes
// run to their end meanwhile (here on the same thread, which any lock held across the token
// call would stop), and only a view of the same id is busy.
TEST_F(ViewIntakeTest, AnIntakeAskingForTheUsersTokenHoldsUpOnlyItsOwnId) {
  auto first = Request("id-token");
  auto other = Request("id-other", "tt=unc&URL=eA==", kBob);
  auto same = Request("id-token", "tt=unc&URL=eA==", kCarol);
  bool ran = false;
  g_whileTokenIsAsked = [&] {
    ran = true;
    EXPECT_TRUE(other->Intake());
    EXPECT_NE(other->job, nullptr);
    EXPECT_FALSE(same->Intake());
    EXPECT_EQ(same->Answers(), 1u);
    EXPECT_EQ(same->Context(), nullptr);
  };
  g_webServerSupport = first->fake.ecb.ServerSupportFunction;
  first->fake.ecb.ServerSupportFunction = &SupportThatHoldsTheTokenCall;
  ASSERT_TRUE(first->Intake());
  g_whileTokenIsAsked = nullptr;
  EXPECT_TRUE(ran);
  ASSERT_NE(first->job, nullptr);
  EXPECT_EQ(first->job->token, AliceToken());
  EXPECT_EQ(Extension().Commands().Find("id-token").Get(), first->Context());
  EXPECT_EQ(Extension().Commands().Find("id-other").Get(), other->Context());
  EXPECT_EQ(Extension().Commands().Size(), 2u);
}

TEST_F(ViewIntakeTest, ASecondViewOfTheSameIdIsBusyUntilTheFirstEnds) {
  dispatch_.Hold();
  auto first = Request("id-busy");
  ASSERT_TRUE(first->Intake());
  Queue(*first);
  dispatch_.WaitStarted(1);

  auto second = Request("id-busy");
  EXPECT_FALSE(second->Intake());
  EXPECT_EQ(second->job, nullptr);
  EXPECT_EQ(second->Context(), nullptr);  // no context was made for it
  EXPECT_TRUE(log_->Contains("[PreProcessViewAttachment] Already in map, this is a duplicate conversion request."));

  dispatch_.Release();
  // Once the first request ended, the same id is a new conversion again.
  for (int i = 0; i < 2000 && Extension().Commands().Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto third = Request("id-busy");
  EXPECT_TRUE(third->Intake());
  Queue(*third);
  dispatch_.WaitStarted(2);
  Stop();
  EXPECT_EQ(second->Answers(), 1u);
  EXPECT_NE(second->Page().find("The document is already being converted."), std::string::npos) << second->Page();
  EXPECT_EQ(first->Answers(), 1u);
  EXPECT_EQ(third->Answers(), 1u);
}

// Every refusal answers once, keeps no context on the request and leaves the map as it was.
TEST_F(ViewIntakeTest, RefusalsAnswerOnceAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::int32_t error;
    std::string shows;
  };
  const Case cases[] = {
      {"retrieve queue full", 61, " Retrieve queue is full. "},
      {"token refused", 45, "(45 - 0x"},
      // A trusted front end's forward: the web server's token is the front end's own.
      {"forwarded user", -45, "(45 - 0x3f0)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request("id-refused-" + std::to_string(n++));
    if (c.error == 61) Extension().RetrieveQueue().SetMaximum(0);
    if (c.error == 45) request->fake.token = nullptr;
    if (c.error == -45) request->info->m_bProxied = true;
    events_->Clear();
    EXPECT_FALSE(request->Intake());
    EXPECT_EQ(request->job, nullptr);
    EXPECT_EQ(request->record->base.pUserData, nullptr);
    EXPECT_EQ(Extension().Commands().Size(), 0u);
    ASSERT_EQ(request->Answers(), 1u);
    EXPECT_NE(request->Page().find(c.shows), std::string::npos) << request->Page();
    if (c.error == 45 || c.error == -45) {
      bool event = false;
      for (const auto& record : events_->Records()) event |= record.eventId == 0xE0000069;
      EXPECT_TRUE(event);
    }
    Extension().RetrieveQueue().SetMaximum(3);
    request->Free();
  }
}

// A download of the same user and URL kept in the download cache is converted without a new
// download, even with the retrieve queue full; the file stays with the entry until the
// conversion is queued, and is the conversion's from then on.
TEST_F(ViewIntakeTest, ACachedDownloadOfTheSameUserSkipsTheRetrieveQueue) {
  const std::string file = Temp() + "/cached-download.txt";
  fs::create_directories(Temp());
  std::ofstream(file) << "cached";
  ASSERT_EQ(Extension().AddDownloadedFileToCache(kAlice, "/owa/report.txt", file, 1, 0), S_OK);
  Extension().RetrieveQueue().SetMaximum(0);

  auto bob = Request("id-cached-bob", "tt=unc&URL=eA==", kBob);
  EXPECT_FALSE(bob->Intake());  // another user's download is not his: a new download, refused here (61)

  auto alice = Request("id-cached");
  ASSERT_TRUE(alice->Intake());
  EXPECT_TRUE(alice->hit);
  EXPECT_EQ(alice->job, nullptr);
  EXPECT_EQ(alice->Context()->localFilePath, file);
  EXPECT_FALSE(alice->Context()->localFileGiven);
  EXPECT_EQ(Extension().DownloadCache().FilePath(kAlice, "/owa/report.txt"), file);  // not taken yet

  dispatch_.Hold();
  Queue(*alice);
  dispatch_.WaitStarted(1);
  EXPECT_EQ(Extension().DownloadCache().FilePath(kAlice, "/owa/report.txt"), "");
  EXPECT_TRUE(fs::exists(file));  // taken out of the cache, not deleted under the conversion
  dispatch_.Release();
  Stop();
  EXPECT_EQ(alice->Answers(), 1u);
}

TEST_F(ViewIntakeTest, ACachedDownloadWhoseConversionIsRefusedStaysOwnedByTheCache) {
  const std::string file = Temp() + "/refused-download.txt";
  fs::create_directories(Temp());
  std::ofstream(file) << "cached";
  ASSERT_EQ(Extension().AddDownloadedFileToCache(kAlice, "/owa/report.txt", file, 1, 0), S_OK);
  Extension().FastQueue().SetMaximum(0);
  Extension().SlowQueue().SetMaximum(0);

  auto alice = Request("id-refused-hit");
  ASSERT_TRUE(alice->Intake());
  ASSERT_TRUE(alice->hit);
  Queue(*alice);  // 62: both conversion queues full
  EXPECT_EQ(Extension().DownloadCache().FilePath(kAlice, "/owa/report.txt"), file);
  // The entry still owns its file: when it goes, the file goes with it.
  EXPECT_TRUE(Extension().RemoveDownloadedFileToCache(kAlice, "/owa/report.txt"));
  EXPECT_FALSE(fs::exists(file));
  Stop();
  EXPECT_NE(alice->Page().find(" Fast and Slow queue are full. "), std::string::npos) << alice->Page();
}

// A file of a converted folder (WR340U1): the secure id must be listed for the user, and the
// file, links resolved, inside that folder.
class RelativePathTest : public ViewIntakeTest {
 protected:
  static constexpr const char* kSecureId = "2718281828";
  static constexpr const char* kMessage = "4242";
  // The temp folder (setting 17) the converted folders and the relative paths lie in.
  std::string Items() override {
    return "<ITEM ID=\"17\" DESCR=\"temp\" VALUE=\"" + (tree_.Root() / "var" / "Converted").string() + "\"/>";
  }
  void SetUp() override {
    ViewIntakeTest::SetUp();
    folder_ = Temp() + "/" + kMessage + "/conv_1";
    fs::create_directories(folder_);
    std::ofstream(folder_ + "/source.pdf") << "%PDF";
    PeerInfo peer;
    peer.secureId = kSecureId;
    peer.folderPath = folder_;
    peer.messageIdHash = kMessage;
    peer.fileNameHash = "77";
    peer.pagePath = std::string(kSecureId) + "/page.htm";
    peer.language = "en";
    const FILETIME expiry = UInt64ToFileTime(Extension().FolderCache().Now() + 30 * kFileTimeMinute);
    ASSERT_EQ(Extension().FolderCache().AddFile(kSecureId, folder_.c_str(), &expiry, &peer, nullptr), S_OK);
    Extension().SecurityCache().AddSecureID(HashFolderOf(kAlice), kAlice, kSecureId);
  }
  std::unique_ptr<IntakeRequest> Relative(const std::string& path, const char* user = kAlice,
                                          const std::string& extra = "") {
    auto request = std::make_unique<IntakeRequest>(Extension(), settings_, user, "/owa/rel",
                                                   "tt=att&WR340U1=" + B64(path) + extra, AliceToken());
    return request;
  }
  // The driver's cache-id step, then its copy of the ids.
  bool CacheId(IntakeRequest& request, CQDCMDStateView& state) {
    if (!quodeck::extension::CheckCacheIDInURL(state, *request.info)) return false;
    request.SetCacheId(request.info->m_strCacheID);
    return true;
  }
  std::string folder_;
};

TEST_F(RelativePathTest, AListedFileOfTheFolderIsConvertedInPlaceWithoutDownload) {
  auto request = Relative(std::string(kSecureId) + "\\conv_1\\source.pdf");
  CQDCMDStateView state;
  ASSERT_TRUE(CacheId(*request, state));
  EXPECT_EQ(request->info->m_strCacheID, kSecureId);
  EXPECT_TRUE(request->info->m_bRelativeURL);
  Extension().RetrieveQueue().SetMaximum(0);  // nothing is downloaded: a full retrieve queue does not matter
  auto again = std::move(request);
  ASSERT_TRUE(again->Intake()) << again->Page();
  EXPECT_EQ(again->job, nullptr);
  EXPECT_FALSE(again->hit);
  EXPECT_TRUE(again->Context()->localFileGiven);
  EXPECT_EQ(fs::weakly_canonical(again->Context()->localFilePath), fs::weakly_canonical(folder_ + "/source.pdf"));
  Queue(*again);
  dispatch_.WaitStarted(1);
  Stop();
  EXPECT_TRUE(fs::exists(folder_ + "/source.pdf"));  // given, never deleted as a download
}

TEST_F(RelativePathTest, TheCacheIdStepRefusesWhatIsNotTheUsersOrHasNoSecureId) {
  struct Case {
    const char* name;
    std::string path;
    const char* user;
    std::int32_t error;
  };
  const Case cases[] = {
      {"no backslash: no secure id", "2718281828", kAlice, 64},
      {"an empty secure id", "\\\\\\conv_1\\x.pdf", kAlice, 64},
      {"a user the security cache does not know", std::string(kSecureId) + "\\conv_1\\source.pdf", kBob, 74},
      {"not listed for this user", std::string(kSecureId) + "\\conv_1\\source.pdf", kCarol, 59},
      {"an id nobody converted", "999\\conv_1\\source.pdf", kAlice, 59},
  };
  Extension().SecurityCache().AddSecureID(HashFolderOf(kCarol), kCarol, "999");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Relative(c.path, c.user);
    CQDCMDStateView state;
    EXPECT_FALSE(CacheId(*request, state));
    EXPECT_EQ(state.m_nError, c.error);
  }
}

TEST_F(RelativePathTest, AFileOutsideItsConvertedFolderIsRefused) {
  fs::create_directories(Temp() + "/other");
  std::ofstream(Temp() + "/other/secret.pdf") << "%PDF";
  fs::create_symlink(Temp() + "/other", folder_ + "/out");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"dot-dot", std::string(kSecureId) + "\\conv_1\\..\\..\\other\\secret.pdf"},
      {"a link out", std::string(kSecureId) + "\\conv_1\\out\\secret.pdf"},
      {"another message's folder", std::string(kSecureId) + "\\..\\other\\secret.pdf"},
      {"a control byte", std::string(kSecureId) + "\\conv_1\\so\x01urce.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Relative(c.path);
    CQDCMDStateView state;
    // Refused by the cache-id step's reserved names, or by the intake's folder check.
    if (!CacheId(*request, state)) {
      EXPECT_EQ(state.m_nError, 32);
    } else {
      EXPECT_FALSE(request->Intake());
      EXPECT_EQ(request->record->base.pUserData, nullptr);
      EXPECT_NE(request->Page().find(Shows(32)), std::string::npos) << request->Page();
    }
    request->Free();
  }
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

TEST_F(RelativePathTest, AZipViewOfANamedFileHasTheCacheIdOfThatFile) {
  auto request = Relative(std::string(kSecureId) + "\\conv_1\\inner\\page.htm", kAlice, "&19NdA5Twd4=1");
  CQDCMDStateView state;
  ASSERT_TRUE(CacheId(*request, state));
  const std::string text = std::string(kMessage) + "_" + CQDUtil::Hash("\\inner\\page.htm") + "_1_4_" +
                           std::to_string(request->info->m_wResourceLangID);
  EXPECT_EQ(request->info->m_strCacheID, CQDUtil::Hash(text.c_str()));
}

// The password of a source conversion (szcqaoiso) goes only to a user the security cache lists
// for that id.
TEST_F(RelativePathTest, ASourcePasswordIsCopiedOnlyForAListedUser) {
  const std::string protectedId = "1618033988";
  PeerInfo peer;
  peer.secureId = protectedId;
  peer.folderPath = folder_;
  peer.messageIdHash = kMessage;
  peer.passwordFlag = 1;
  peer.password = "Open Sesame";
  const FILETIME expiry = UInt64ToFileTime(Extension().FolderCache().Now() + 30 * kFileTimeMinute);
  ASSERT_EQ(Extension().FolderCache().AddFile(protectedId.c_str(), folder_.c_str(), &expiry, &peer, nullptr), S_OK);
  Extension().SecurityCache().AddSecureID(HashFolderOf(kAlice), kAlice, protectedId);

  for (const char* user : {kAlice, kBob}) {
    SCOPED_TRACE(user);
    auto request = Request("id-pw", "tt=unc&szcqaoiso=" + B64(protectedId), user);
    request->info->m_nEngineID = 2;
    quodeck::extension::CheckSourceCacheForPassword(*request->info);
    EXPECT_EQ(std::string(request->record->szPassword), user == kAlice ? "Open Sesame" : "");
    request->Free();
  }
}

}  // namespace

namespace {

// The temp-folder setting missing: a file of a converted folder cannot be placed (72).
class NoTempSettingTest : public RelativePathTest {
 protected:
  std::string Items() override { return ""; }
};

TEST_F(NoTempSettingTest, AFileOfAConvertedFolderNeedsTheTempSetting) {
  auto request = Relative(std::string(kSecureId) + "\\conv_1\\source.pdf");
  CQDCMDStateView state;
  ASSERT_TRUE(CacheId(*request, state));
  EXPECT_FALSE(request->Intake());
  EXPECT_NE(request->Page().find(Shows(72)), std::string::npos) << request->Page();
  EXPECT_TRUE(log_->Contains("CheckURLRetrieve Can not get ID_TEMP_PATH for Engine 0, Criteria 1"));
}

// Who may later be sent to a cached conversion without being listed: only a user whose own
// access to the source was checked as that user while the cache id was computed. A web
// document never counts: anyone may name any address.
TEST_F(ViewIntakeTest, TheSourceCountsAsCheckedOnlyForAShareTheUserMayRead) {
  const fs::path docs = tree_.Root() / "share" / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "report.txt") << "share document";
  tree_.WriteFile("platform.xml", "<platform><shares><share name=\"\\\\store\\docs\" root=\"" + docs.string() +
                                      "\"><allow user=\"QUODECK\\alice\"/></share></shares></platform>");
  platform::config::Reload();
  Extension().SetEngineFactoryForTesting(
      [](CQDGeneralSettings* settings, const quodeck::extension::RetrieveJob& job) {
        return quodeck::extension::CreateEngRetrieve(settings, job);
      });
  platform::security::TokenInfo bobInfo;
  bobInfo.user = "bob";
  bobInfo.domain = "QUODECK";
  ASSERT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1105", bobInfo.userSid));
  HANDLE bob = platform::security::CreateToken(bobInfo);

  struct Case {
    const char* name;
    std::string query;
    HANDLE token;
    bool checked;
    bool forwarded = false;
  };
  const Case cases[] = {
      {"share, allowed user", "tt=unc&URL=" + B64("file:\\\\store\\docs\\report.txt"), AliceToken(), true},
      {"share, forwarded by a front end", "tt=unc&URL=" + B64("file:\\\\store\\docs\\report.txt"), AliceToken(),
       false, true},
      {"share, another user", "tt=unc&URL=" + B64("file:\\\\store\\docs\\report.txt"), bob, false},
      {"web document", "tt=wss&URL=" + B64("http://127.0.0.1/docs/report.txt"), AliceToken(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request("id-a4", c.query);
    CQDCMDStateView state;
    ci_string type;
    request->info->GetParam("tt", type);
    state.m_nDownloadType = type == "unc" ? quodeck::extension::kDownloadShare : quodeck::extension::kDownloadWeb;
    request->info->m_bProxied = c.forwarded;
    ASSERT_TRUE(SetThreadToken(nullptr, c.token));
    const bool made = quodeck::extension::CheckCacheIDInURL(state, *request->info);
    ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
    ASSERT_TRUE(made) << state.m_nError << " " << state.m_nSubError;
    EXPECT_FALSE(request->info->m_strCacheID.empty());
    EXPECT_EQ(request->info->m_bSourceCheckedAsUser, c.checked);
    request->Free();
  }
  CloseHandle(bob);
  platform::config::Reload();
}

// The same document as text and as rich is two conversions.
TEST_F(ViewIntakeTest, TextAndRichOfOneDocumentHaveTwoCacheIds) {
  std::string ids[2];
  for (int type = 1; type <= 2; ++type) {
    auto request = Request("id-type");
    request->info->m_nQueueType = type;
    CQDCMDStateView state;
    state.m_nDownloadType = quodeck::extension::kDownloadShare;
    ASSERT_TRUE(quodeck::extension::CheckCacheIDInURL(state, *request->info));
    ids[type - 1] = request->info->m_strCacheID;
    request->Free();
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace

namespace {

// The whole intake of a view (PreProcessRequest) on settings where a text-only extension makes
// a rich request text: the request is queued as the conversion its cache id names.
class ViewQueueTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    quodeck::test::SettingsBuilder settings = quodeck::test::ViewSettings();
    temp_ = (tree_.Root() / "var" / "Converted").string();
    settings.General(17, temp_, "temp");
    quodeck::test::WriteSingletonTree(tree_, settings);
    tree_.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml",
                    R"(<SERVICEWORKERS><SW ID="3"><LINK CRITERIA_ID="1" SETTINGS_ID="2"/>)"
                    R"(<LINK CRITERIA_ID="3" SETTINGS_ID="4"/></SW></SERVICEWORKERS>)");
    extension_.emplace("Quodeck_Performance_viewtype_" + std::to_string(GetCurrentProcessId()));
    HSE_VERSION_INFO version{};
    ASSERT_EQ(extension_->GetExtensionVersion(&version), TRUE);
    // The start leaves the read of the OWA configuration to a thread of its own: it has ended.
    if (CQDGeneralSettings* settings = GetGeneralSettings()) {
      ASSERT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    }
  }
  void TearDown() override {
    extension_.reset();
    ReleaseGeneralSettings();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
  }

  quodeck::test::InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  std::optional<quodeck::extension::CQuodeckExtension> extension_;
  std::string temp_;
};

TEST_F(ViewQueueTypeTest, ARichRequestForATextOnlyExtensionIsQueuedAsText) {
  // A converted folder of alice's, so the view needs no download.
  const std::string folder = temp_ + "/4242/conv_1";
  fs::create_directories(folder);
  std::ofstream(folder + "/x.txt") << "text";
  PeerInfo peer;
  peer.secureId = "2718281828";
  peer.folderPath = folder;
  peer.messageIdHash = "4242";
  peer.language = "en";
  const FILETIME expiry = UInt64ToFileTime(extension_->FolderCache().Now() + 30 * kFileTimeMinute);
  ASSERT_EQ(extension_->FolderCache().AddFile("2718281828", folder.c_str(), &expiry, &peer, nullptr), S_OK);
  extension_->SecurityCache().AddSecureID(HashFolderOf(kAlice), kAlice, "2718281828");

  struct Case {
    const char* criterion;
    const char* file;
    int queueType;
  };
  // Criterion 1: the text-only list holds "txt"; criterion 3: rich allowed and "doc" normal.
  const Case cases[] = {{"1", "x.txt", 1}, {"3", "x.doc", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(folder + "/" + c.file) << "document";
    std::string query = "cmd=viewattachment&tt=att&1tig62=2&WR340U1=" + B64(std::string("2718281828\\conv_1\\") + c.file);
    quodeck::test::FakeControlBlock fake;
    fake.ecb.lpszQueryString = query.data();
    fake.variables["HTTP_USER_AGENT"] = "Mozilla/5.0 (X11; Linux) Firefox/115.0";
    fake.variables["LOGON_USER"] = kAlice;
    fake.variables["HTTP_URL"] = "/X-Quodeck/Quodeck.srf";
    fake.variables["ALL_RAW"] = std::string("ZB_CRITERIA:") + c.criterion + "\r\n";
    RequestInfo* record = quodeck::test::NewViewRecord(*extension_, fake, nullptr);
    int queueType = 1;
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    ASSERT_EQ(extension_->PreProcessRequest(record, queueType, job, hit), TRUE)
        << (fake.headers.empty() ? std::string() : fake.headers[0].text);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(queueType, c.queueType);
    auto* context = static_cast<QuodeckContext*>(record->base.pUserData);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->conversionType, c.queueType);
    extension_->FreeRequest(&record->base);
  }
  EXPECT_EQ(extension_->Commands().Size(), 0u);
}

}  // namespace

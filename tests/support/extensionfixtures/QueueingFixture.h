// The extension started on the settings fixture (pools 3 and 3; page numbers on, so an answer page
// carries its reason), with view requests built directly: a record from the extension's request
// heap over a recording control block, a context entered in the map of commands, and, for a
// download, the view's entry carrying its retrieve job, with a scripted engine. The handler library
// is replaced by a dispatch the test can hold. The monitor ticks only when the test runs it. What a
// control block recorded is read after the extension stopped (its pools and worker thread joined).
#pragma once

#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "abi/IAdmission.h"
#include "abi/ICacheComponent.h"
#include "abi/IViewFailing.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/CThreadTokenGuard.h"
#include "common/LogControl.h"
#include "common/ThreadUser.h"
#include "extension/commands/CRetrieve.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/framework/Clocks.h"
#include "platform/framework/ServerContext.h"
#include "platform/process/ProcessState.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/win32/Process.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

// A view request's record from the extension's request heap, over `fake` (with a server context).
inline RequestInfo* NewViewRecord(extension::CQuodeckExtension& extension, FakeControlBlock& fake,
                                  CQDGeneralSettings* settings) {
  RequestInfo* record = AsRequestInfo(extension.CreateRequest());
  record->base.pServerContext = platform::framework::CServerContext::Create(extension.RequestHeap(), &fake.ecb);
  record->base.pExtension = &extension;
  record->base.pECB = &fake.ecb;
  record->pSettings = settings;
  record->nCommand = kCommandViewAttachment;
  record->nPartialAmount = -1;
  return record;
}

// One view request as the intake leaves it.
struct TestView {
  FakeControlBlock fake;
  RequestInfo* record = nullptr;
  QuodeckContext* context = nullptr;  // alive while the request or the map holds it
  std::string key;

  TestView(extension::CQuodeckExtension& extension, const std::string& id, CQDGeneralSettings* settings,
           const std::string& user = "QUODECK\\alice")
      : key(id) {
    record = NewViewRecord(extension, fake, settings);
    std::snprintf(record->szCacheID, sizeof record->szCacheID, "cache-%s", id.c_str());
    std::snprintf(record->szFileNameHash, sizeof record->szFileNameHash, "77%s", id.c_str());
    QuodeckContextRef made = QuodeckContext::Create(&platform::framework::FrameworkSteadyNow);
    made->queueKey = "{" + id + "}";
    made->requestUrl = "/owa/doc-" + id + ".txt";
    made->userName = user;  // before the map takes it: the map tells the admission whose view it is
    made->settingsSetId = 0;
    made->engineId = 1;
    EXPECT_TRUE(extension.Commands().Insert(record->szCacheID, made.Get()));
    context = made.Get();
    record->base.pUserData = made.Detach();  // the request's share
  }
  TestView(const TestView&) = delete;
  TestView& operator=(const TestView&) = delete;

  // The view's entry as the intake makes it for a download (stage New), carrying the retrieve
  // job: the description, the token and the job's own share of the context.
  extension::RequestDataPtr Job(HANDLE token) {
    extension::RequestDataPtr job(new extension::RequestData);
    job->download = std::make_shared<extension::DownloadInformation>();
    job->download->downloadType = extension::kDownloadShare;
    job->token = token;
    job->context = QuodeckContextRef(context);
    job->NameRequest(record);
    return job;
  }

  // Read after the extension stopped.
  std::size_t Answers() const { return fake.headers.size(); }
  std::size_t Completions() const { return fake.done.size(); }
  std::string Page() const { return fake.headers.empty() ? std::string() : fake.headers[0].text; }
};

// What the scripted engine does for one download.
struct EngineScript {
  LONG code = 0;
  std::string content = "document";  // written to the download path on success
  std::string folder;                 // where downloads go
  std::mutex mutex;
  std::condition_variable changed;  // a download started, or the hold was let go
  std::deque<std::string> users;  // the thread's user at each download
  std::deque<std::string> jobUsers;  // the user each download was made for (its job's)
  std::deque<const ContextStatusCell*> statusCells;  // the status cell each download was given
  int calls = 0;
  bool hold = false;  // downloads wait until the test lets them go

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Waits, at most `limit`, until `done` holds (asked under the mutex); whether it does.
  template <class Done>
  bool WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

class ScriptedEngine : public extension::CRetrieve {
 public:
  ScriptedEngine(EngineScript& script, extension::RetrieveJob job)
      : CRetrieve(nullptr, std::move(job)), script_(script) {}
  LONG CopyAttachment(std::string& localPath) override {
    std::string user, domain, sid;
    GetThreadUser(user, domain, sid);
    std::string folder;
    {
      std::unique_lock<std::mutex> lock(script_.mutex);
      script_.users.push_back(domain + "\\" + user);
      script_.jobUsers.push_back(m_Job.entry.user);
      script_.statusCells.push_back(m_Job.entry.status.get());
      ++script_.calls;
      folder = script_.folder;
      script_.changed.notify_all();
      script_.changed.wait(lock, [this] { return !script_.hold; });
    }
    if (script_.code != 0) return script_.code;
    localPath = folder + "/" + std::string(m_Job.fileNameHash) + ".txt";
    {
      CThreadTokenGuard processIdentity;
      std::ofstream(localPath) << script_.content;
    }
    m_nDownloadedSize = static_cast<std::int32_t>(script_.content.size());
    return 0;
  }
  LONG GetMsgID(std::string&, std::string&) override { return 0; }

 private:
  EngineScript& script_;
};

// The stand-in of the handler library: answers and completes each request, or holds it until
// the test lets the held ones go; or fails each conversion as the handler library's failure
// reaches the framework (completed with the failure's status, nothing sent).
class HeldDispatch {
 public:
  // `answer`: the header text sent with "200 OK" (a recording control block keeps it whole; the
  // host wants a whole head, "Content-Length: 9\r\n\r\nconverted").
  explicit HeldDispatch(std::string answer = "converted") : answer_(std::move(answer)) {}
  BOOL operator()(extension::CQuodeckExtension& extension, FrameworkRequest* request) {
    DWORD failure = 0;
    // What the engine would be told of the view's user: its ticket's answer, as the handler
    // library finds the ticket (abi/IAdmission.h); quiet when there is none.
    bool quiet = true;
    platform::com::ComPtr<IConversionAdmission> admission;
    platform::com::ComPtr<IAdmissionTicket> ticket;
    if (SUCCEEDED(extension.QueryService(IConversionAdmission::IID, IConversionAdmission::IID, admission.PutVoid())) &&
        admission && admission->TicketFor(AsRequestInfo(request), ticket.Put()) == S_OK && ticket) {
      BOOL yes = TRUE;
      ticket->MayUseKept(&yes);
      quiet = yes != FALSE;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      quiet_.push_back(quiet);
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      failure = failure_;
    }
    if (failure == kOwnErrorPage) {
      // As the handler library ends a failed conversion: the extension's notice, then its own
      // error page, and the request ends as a success.
      platform::com::ComPtr<IViewFailing> notice;
      if (SUCCEEDED(extension.QueryService(IViewFailing::IID, IViewFailing::IID, notice.PutVoid())) && notice) {
        notice->ViewFailing(AsRequestInfo(request));
      }
    } else if (failure != 0) {
      extension.RequestComplete(request, failure, 0);
      return FALSE;
    }
    char status[] = "200 OK";
    std::string head = failure == kOwnErrorPage ? std::string(kOwnErrorPageText) : answer_;
    request->pECB->ServerSupportFunction(request->pECB->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                         reinterpret_cast<DWORD*>(head.data()));
    extension.RequestComplete(request, 200, 0);
    return TRUE;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Waits until `count` dispatches have started.
  void WaitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  // Waits at most `limit` until `count` dispatches have started; whether they have.
  bool WaitStarted(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= count; });
  }
  // Every later conversion fails with `status` (0: none fails; kOwnErrorPage: answered with the
  // handler's own error page, kOwnErrorPageText, as a success).
  static constexpr DWORD kOwnErrorPage = 0xFFFFFFFF;
  static constexpr const char* kOwnErrorPageText = "Content-Length: 15\r\n\r\nhandler's (49 -";
  void Fail(DWORD status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = status;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    started_ = 0;
    failure_ = 0;
    quiet_.clear();
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  // What the view's ticket told the engine of each dispatch's user as it started (may he use
  // what is kept), in the order they started.
  std::vector<bool> QuietAtStart() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quiet_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::string answer_;
  std::vector<bool> quiet_;
  bool hold_ = false;
  int started_ = 0;
  DWORD failure_ = 0;
};

class QueueingTest : public ::testing::Test {
 protected:
  // `items`: extra general items of the settings file ("<ITEM ID=... />").
  void Start(const std::string& items = "",
             extension::CQuodeckExtension::ProductStep fail = extension::CQuodeckExtension::ProductStep::kNone) {
    platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
    std::string text = SettingsTree::FixtureText("SWSettings.xml");
    const std::string general = "<GENERALSETTINGS>";
    text.insert(text.find(general) + general.size(),
                "<ITEM ID=\"59\" DESCR=\"page numbers\" VALUE=\"1\"/>" + items);
    WriteSingletonTree(tree_, text);
    extension_.emplace("Quodeck_Performance_queueing_" + std::to_string(GetCurrentProcessId()));
    extension_->FailProductStepForTesting(fail);
    extension_->SetEngineFactoryForTesting(
        [this](CQDGeneralSettings*, const extension::RetrieveJob& job) -> std::unique_ptr<extension::CRetrieve> {
          if (noEngine_) return nullptr;
          return std::make_unique<ScriptedEngine>(script_, job);
        });
    extension_->SetDispatchForTesting([this](FrameworkRequest* request) { return dispatch_(*extension_, request); });
    ASSERT_EQ(extension_->GetExtensionVersion(&version_), TRUE);
    // The start leaves the read of the OWA configuration to a thread of its own: it has ended.
    if (CQDGeneralSettings* settings = GetGeneralSettings()) {
      ASSERT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    }
    // The monitor ticks only when the test runs it: its own timer would race the test's checks.
    extension_->RequestMonitor().Shutdown();
    settings_ = GetGeneralSettings();
    if (settings_ != nullptr && !settings_->m_strTempFolder.empty()) {
      script_.folder = settings_->m_strTempFolder;
      std::filesystem::create_directories(script_.folder);
    }
  }
  void TearDown() override {
    dispatch_.Release();
    script_.Release();
    extension_.reset();
    ReleaseGeneralSettings();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
  }

  std::unique_ptr<TestView> View(const std::string& id, const std::string& user = "QUODECK\\alice") {
    return std::make_unique<TestView>(*extension_, id, settings_, user);
  }
  // The user's token, as the view hands it to its job. Made once, on whichever thread asks first
  // (the load test asks from many).
  HANDLE AliceToken() {
    std::lock_guard<std::mutex> hold(aliceLock_);
    if (alice_ == nullptr) {
      platform::security::TokenInfo info;
      info.user = "alice";
      info.domain = "QUODECK";
      EXPECT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1104", info.userSid));
      alice_ = platform::security::CreateToken(info);
    }
    return alice_;
  }
  // Moves the queues' clock past the expiry (20 seconds) and runs one monitor tick here.
  void ExpireAndTick() {
    platform::process::AdvanceClock(21000);
    extension_->RequestMonitor().Execute(0, nullptr);
  }
  void Stop() { EXPECT_EQ(extension_->TerminateExtension(), TRUE); }
  // Declared after a test's views: a test that ends early (a failed assertion) lets every hold
  // go and ends the extension before its views are destroyed.
  struct EndsFirst {
    QueueingTest& test;
    ~EndsFirst() {
      test.dispatch_.Release();
      test.script_.Release();
      test.extension_.reset();
    }
  };

  extension::CQuodeckExtension& Extension() { return *extension_; }

  InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  std::optional<extension::CQuodeckExtension> extension_;
  HSE_VERSION_INFO version_{};
  CQDGeneralSettings* settings_ = nullptr;
  EngineScript script_;
  bool noEngine_ = false;
  HeldDispatch dispatch_;
  HANDLE alice_ = nullptr;
  std::mutex aliceLock_;  // guards alice_
};

}  // namespace quodeck::test

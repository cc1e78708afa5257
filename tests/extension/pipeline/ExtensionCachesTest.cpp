// The extension with its folder cache, download cache and map of commands, started on a
// temporary install tree: what the start-up and shut-down do with them, how a freed request
// leaves the map of commands, and how a queued request is completed.
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ICacheComponent.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestFramework.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/framework/ServerContext.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/win32/Process.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/FileTimeUnits.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CQuodeckExtension;
using quodeck::test::FakeControlBlock;

using quodeck::test::kFileTimeMinute;

// The stream is a temporary, so the text is flushed and the file closed before the path is
// returned. A folder that does not exist makes the open fail without a report, so create the
// folder first.
std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The process id keeps the names of test processes running at the same time apart. The tests of
// one process share one name.
std::string CounterAppName() { return "Quodeck_Performance_caches_" + std::to_string(GetCurrentProcessId()); }

// Each test gets a freshly started extension on its own install tree. The members are built in the
// order they are declared, so the tree is there before the extension and is still there when the
// extension goes.
class ExtensionCachesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
  // with a fixture that is only partly set up.
  void SetUp() override {
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    quodeck::test::WriteSingletonTree(tree_, quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
    // The extension is built here, not with the fixture, because its start has to find the cache
    // component's class and the settings file in place.
    extension_.emplace(CounterAppName());
    ASSERT_EQ(extension_->GetExtensionVersion(&version_), TRUE);
    ASSERT_TRUE(extension_->IsInitialized());
    // The start points the log at its file: the capture comes after it.
    log_.emplace();
    // The folder comes from the settings the start has loaded. If it were empty, a path such as
    // temp_ + "/m1/a" would lie at the root of the file system, hence the check that follows.
    temp_ = GetGeneralSettings()->m_strTempFolder;
    ASSERT_FALSE(temp_.empty());
  }
  void TearDown() override {
    // The extension goes first, while the settings and the log it works with still exist. After
    // that the process-wide log mode, callback, path resolver and event writer are put back, so
    // that the next test does not inherit them.
    extension_.reset();
    log_.reset();
    ReleaseGeneralSettings();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  CQuodeckExtension& Extension() { return *extension_; }
  // "<temp>/<msg>/<name>" with one page; its path.
  std::string Conversion(const std::string& msg, const std::string& name) {
    // The folder has two levels, message and conversion, so that a test can see whether the
    // message's folder goes together with the conversion in it.
    const std::string folder = temp_ + "/" + msg + "/" + name;
    fs::create_directories(folder);
    WriteFile(folder + "/page.htm", "page");
    return folder;
  }
  HRESULT AddFolder(const std::string& id, const std::string& folder, std::int64_t minutes) {
    PeerInfo peer;
    peer.secureId = id;
    peer.folderPath = folder;
    // The expiry is counted from the cache's own clock in FILETIME units of 100 ns: 30 minutes are
    // 18,000,000,000 units. With 0 minutes the entry expires at the present moment, and the next
    // Sweep takes it without any waiting.
    const FILETIME expiry = UInt64ToFileTime(Extension().FolderCache().Now() + minutes * kFileTimeMinute);
    return Extension().FolderCache().AddFile(id.c_str(), folder.c_str(), &expiry, &peer, nullptr);
  }

  std::optional<quodeck::test::LogCapture> log_;
  quodeck::test::InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  std::optional<CQuodeckExtension> extension_;
  HSE_VERSION_INFO version_{};
  std::string temp_;
};

TEST_F(ExtensionCachesTest, WhileRunningExpiryDeletesFoldersAndTheShutDownLeavesThemForTheNextStart) {
  const std::string expired = Conversion("m1", "a");
  const std::string kept = Conversion("m2", "b");
  ASSERT_EQ(AddFolder("_I1", expired, 0), S_OK);
  ASSERT_EQ(AddFolder("_I2", kept, 30), S_OK);
  Extension().FolderCache().Sweep();  // the worker thread's timer does this every few seconds
  // The check is on the message's folder, one level above the folder that was added: once its one
  // conversion has expired, "m1" must go as well, not just "m1/a".
  EXPECT_FALSE(fs::exists(temp_ + "/m1"));
  EXPECT_TRUE(fs::exists(kept));

  ASSERT_EQ(Extension().TerminateExtension(), TRUE);
  // The shut-down switches the deletion of folders off. That is how the cache can be emptied to 0
  // entries while the folder of the unexpired entry "_I2" stays on disk.
  EXPECT_FALSE(Extension().FolderCache().DeleteFolders());
  EXPECT_EQ(Extension().FolderCache().EntryCount(), 0u);
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(ExtensionCachesTest, DownloadsAreKeptPerUserRefreshedAndRemovedWithTheirFiles) {
  const std::string ann = WriteFile(temp_ + "/ann.docx", "a");
  const std::string bob = WriteFile(temp_ + "/bob.docx", "b");
  const std::string late = WriteFile(temp_ + "/late.docx", "c");
  const std::string url = "/owa/attachment.ashx?id=1";
  // Setting 9 of the fixture's settings set 0: 12 minutes.
  ASSERT_EQ(Extension().AddDownloadedFileToCache("CORP\\ann", url, ann, 0, 0), S_OK);
  // The same URL under another user is an entry of its own, because the key is the user together
  // with the URL. Were it the URL alone, this add would fail as the third one below does.
  ASSERT_EQ(Extension().AddDownloadedFileToCache("corp\\bob", url, bob, 0, 0), S_OK);
  EXPECT_TRUE(log_->Contains(" AddDownloadedFileToCache added folder to cache " + url + "  -  " + ann + "  minutes 12"))
      << log_->Text();
  // Taken already: the add fails and the file stays where it is.
  EXPECT_TRUE(FAILED(Extension().AddDownloadedFileToCache("corp\\ANN", url, late, 0, 0)));
  // "corp\\ANN" is the user "CORP\\ann" again, as the case of the user name does not count, so the
  // third add meets the first one's entry.
  EXPECT_TRUE(log_->Contains(" AddDownloadedFileToCache can not add folder to cache"));
  EXPECT_TRUE(fs::exists(late));

  Extension().RefeshTimeoutDownloadedFileToCache("corp\\ann", url, 0, 0);
  // The path is still that of ann.docx: neither the refused add of late.docx nor the refresh has
  // changed what the entry points to.
  EXPECT_EQ(Extension().DownloadCache().FilePath("corp\\ann", url), ann);
  EXPECT_TRUE(fs::exists(ann));
  EXPECT_TRUE(Extension().RemoveDownloadedFileToCache("corp\\ann", url));
  EXPECT_FALSE(fs::exists(ann));
  // The first removal took the entry and its file. The second finds no entry, returns false and
  // logs the URL, while bob's file under the same URL is untouched.
  EXPECT_FALSE(Extension().RemoveDownloadedFileToCache("corp\\ann", url));
  EXPECT_TRUE(log_->Contains("RemoveDownloadedFileToCache failed for URL " + url));
  EXPECT_TRUE(fs::exists(bob));

  // The shut-down stops the download cache: its entries go with their files.
  ASSERT_EQ(Extension().TerminateExtension(), TRUE);
  // This differs from the folder cache, whose folders outlive the shut-down: a download still in
  // its cache at that point is deleted from disk.
  EXPECT_FALSE(fs::exists(bob));
}

// A request record of the extension over a recording control block, as a queue holds one.
struct QueuedRequest {
  // The record points into `fake`, so this object has to outlive it. There is no destructor that
  // frees the record: each test must complete the request, which hands the record back to the
  // extension.
  explicit QueuedRequest(CQuodeckExtension& extension) {
    record = extension.CreateRequest();
    record->pServerContext = platform::framework::CServerContext::Create(extension.RequestHeap(), &fake.ecb);
    record->pECB = &fake.ecb;
    record->pExtension = &extension;
  }
  // A view request: the request's own share of `context`, under the cache id `cacheId`.
  void View(QuodeckContext* context, const char* cacheId) {
    std::snprintf(AsRequestInfo(record)->szCacheID, sizeof AsRequestInfo(record)->szCacheID, "%s", cacheId);
    // Detach gives the share to the record without releasing it. From here the context has the
    // test's share and the request's, and the completion must give the latter back.
    record->pUserData = QuodeckContextRef(context).Detach();
  }
  FakeControlBlock fake;
  FrameworkRequest* record = nullptr;
};

// An entry is erased when both the id and the context match. With the id alone, a late completion
// of the older conversion would drop the newer one, which is still being worked on.
TEST_F(ExtensionCachesTest, AFreedRequestErasesOnlyItsOwnEntryOfTheMapOfCommands) {
  QuodeckContextRef older = QuodeckContext::Create();
  QuodeckContextRef newer = QuodeckContext::Create();
  ASSERT_TRUE(Extension().Commands().Insert("_TC1abc", older.Get()));
  // The expiry monitor took the older conversion out; a newer view entered the same id.
  ASSERT_TRUE(Extension().RemoveURLFromProcessingCommands("_TC1abc", older.Get()));
  // This spelling differs from "_TC1abc" only in case and is the same key, so the insert succeeds
  // just because the older entry has been taken out.
  ASSERT_TRUE(Extension().Commands().Insert("_tc1ABC", newer.Get()));

  QueuedRequest late(Extension());
  late.View(older.Get(), "_TC1abc");
  Extension().RequestComplete(late.record, 200, 0);
  // The older request has completed with the id that now belongs to the newer context. The
  // contexts differ, so the entry stays, and a third spelling of the id still finds it.
  EXPECT_EQ(Extension().Commands().Find("_TC1ABC").Get(), newer.Get());
  EXPECT_TRUE(log_->Contains("[RemoveURLFromProcessingCommands] didn't find SecureID _TC1abc in map "));
  EXPECT_EQ(older->shares.Load(), 1) << "the request's share went with the request";

  QueuedRequest own(Extension());
  own.View(newer.Get(), "_TC1abc");
  Extension().RequestComplete(own.record, 200, 0);
  EXPECT_FALSE(Extension().Commands().Find("_TC1abc"));
  // The request's share and the map's entry are both gone, which leaves the reference held by the
  // test.
  EXPECT_EQ(newer->shares.Load(), 1);
}

// Every step of a completion, in order, as the fakes saw it.
using Steps = std::vector<std::string>;

class RecordingHandler final : public platform::com::Counted<IRequestHandler> {
 public:
  // The handler keeps a reference to the test's list, so the list must live at least as long as
  // the handler does.
  explicit RecordingHandler(Steps& steps) : steps_(steps) {}
  HTTP_CODE InitializeHandler(FrameworkRequest*, IServiceProvider*) override { return HTTP_SUCCESS; }
  HTTP_CODE HandleRequest(FrameworkRequest*, IServiceProvider*, LPCSTR) override { return HTTP_SUCCESS; }
  void UninitializeHandler() override { steps_.push_back("handler uninitialized"); }

 private:
  Steps& steps_;
};

// The request's IIsapiExtension: records FreeRequest with what was done before it, then frees
// the record through the extension.
class RecordingOwner final : public IIsapiExtension {
 public:
  RecordingOwner(CQuodeckExtension& extension, Steps& steps, const FakeControlBlock& fake, std::uint64_t finishedBefore)
      : extension_(extension), steps_(steps), fake_(fake), finishedBefore_(finishedBefore) {}
  HRESULT QueryInterface(const platform::com::Guid&, void**) override { return E_NOINTERFACE; }
  // The owner is a local variable of the test, so its count is a constant and no Release can
  // delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  BOOL DispatchStencilCall(FrameworkRequest*) override { return FALSE; }
  // This call is recorded so that a completion taking this way shows up as an extra step. The
  // expected list does not have it.
  void RequestComplete(FrameworkRequest*, DWORD, DWORD) override { steps_.push_back("RequestComplete"); }
  FrameworkRequest* CreateRequest() override { return nullptr; }
  void FreeRequest(FrameworkRequest* request) override {
    // Both conditions are read at the moment of the call: whether the finished counter is exactly
    // one higher than before, and whether the control block has been told that the session is
    // done. Checks made after the completion could not tell the order.
    const bool counted = extension_.RequestStats().Read().finished == finishedBefore_ + 1;
    steps_.push_back(std::string("FreeRequest") + (counted ? ", counted" : ", not counted") +
                     (fake_.done.empty() ? ", session open" : ", session done"));
    // The recorder must pass the record on, or it would stay allocated on the extension's heap.
    extension_.FreeRequest(request);
  }
  HRESULT AddService(const platform::com::Guid&, const platform::com::Guid&, platform::com::IUnknown*,
                     HINSTANCE) override {
    return E_NOTIMPL;
  }
  HRESULT RemoveService(const platform::com::Guid&, const platform::com::Guid&) override { return E_NOTIMPL; }

 private:
  CQuodeckExtension& extension_;
  Steps& steps_;
  const FakeControlBlock& fake_;
  std::uint64_t finishedBefore_;
};

TEST_F(ExtensionCachesTest, ACompletedQueuedRequestEndsItsHandlerIsCountedOnceIsFreedThenItsSessionEnds) {
  Steps steps;
  auto* handler = new RecordingHandler(steps);
  QuodeckContextRef context = QuodeckContext::Create();
  ASSERT_TRUE(Extension().Commands().Insert("_TC7", context.Get()));
  QueuedRequest queued(Extension());
  queued.View(context.Get(), "_TC7");
  queued.record->pHandler = handler;
  const std::uint64_t finishedBefore = Extension().RequestStats().Read().finished;
  RecordingOwner owner(Extension(), steps, queued.fake, finishedBefore);
  // The owner replaces the extension that QueuedRequest entered, so that the completion's
  // FreeRequest passes through the recorder.
  queued.record->pExtension = &owner;

  Extension().Requests().Finish(AsRequestInfo(queued.record), quodeck::extension::RequestAnswer::None());
  // Comparing the whole list fixes the order and rules out further steps. The record is freed by
  // now, so the checks below look at the fake, the context and the extension instead.
  EXPECT_EQ(steps, (Steps{"handler uninitialized", "FreeRequest, counted, session open"}));
  EXPECT_EQ(queued.fake.done, (std::vector<DWORD>{HSE_STATUS_SUCCESS}));
  EXPECT_EQ(queued.fake.ecb.dwHttpStatusCode, 200u);
  // The owner saw this same value during FreeRequest. Seeing it again here shows that nothing
  // after the freeing counted the request a second time.
  EXPECT_EQ(Extension().RequestStats().Read().finished, finishedBefore + 1) << "counted once";
  EXPECT_FALSE(Extension().Commands().Find("_TC7"));
  EXPECT_EQ(context->shares.Load(), 1);
  EXPECT_TRUE(log_->Contains("Request Complete cal FreeRequest"));
  // The handler is released after the completion, which still calls UninitializeHandler on it.
  handler->Release();
}

}  // namespace

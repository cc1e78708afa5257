// Loading the service workers named in the filter's settings file from a fixture tree: which
// are listed, loaded and asked for their notifications, their call order, refused paths, and
// the notifications dispatched to them. The workers are the test workers of
// tests/support/sworker, each writing its name to the client when called.
#include "filter/pipeline/CServiceWorkerHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;

// Collects what the workers write through HostTestWriteClient. The space after each write makes
// the string read as the call order, as in "B C A ". Nothing resets it between notifications, so a
// test clears it before each check.
std::string g_hostWritten;
BOOL HostTestWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  // The length comes from *bytes, so the buffer need not end in a zero byte.
  g_hostWritten.append(static_cast<const char*>(buffer), *bytes);
  g_hostWritten += ' ';
  return TRUE;
}

// The value goes into the attribute unescaped, so a quote, an ampersand or a less-than sign in it
// would break the settings file.
std::string WorkerItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

// A SERVICEWORKER element: path (item 1, left out when empty), load flag, order, name, pools,
// skip-proxied flag (item 7, left out when empty).
std::string Worker(int id, const std::string& path, const std::string& load, int order, const std::string& name,
                   const std::string& pools = "", const std::string& skipProxied = "") {
  // Items 3 and 4 are written for each worker, while an empty argument leaves its item out
  // altogether, so a test can tell a missing item from a set one. Worker(7, "", "1", 2, "NoPath")
  // yields items 2, 3 and 4 only.
  std::string items;
  if (!path.empty()) items += WorkerItem(1, path);
  if (!load.empty()) items += WorkerItem(2, load);
  items += WorkerItem(3, std::to_string(order)) + WorkerItem(4, name);
  if (!pools.empty()) items += WorkerItem(6, pools);
  if (!skipProxied.empty()) items += WorkerItem(7, skipProxied);
  return "<SERVICEWORKER ID=\"" + std::to_string(id) + "\" DESCR=\"" + name + "\">" + items + "</SERVICEWORKER>";
}

// Gives each test its own tree, with the worker libraries under Workers and the settings under
// Tervalis/Settings. The settings object is not owned by the fixture, so SetUp assigns the fields
// the tests depend on instead of relying on what an earlier test left. A test calls Load to read
// the settings, then LoadServiceWorkers to fill the host, then InitializeServiceWorkers.
class ServiceWorkerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The libraries are copied into the tree because worker paths are resolved from its root and a
    // path leading out of it is refused.
    fs::create_directories(dir_.path() / "Workers");
    for (const char* name : {"A", "B", "C", "NoTerminate", "Refuses"}) {
      const std::string file = std::string("QdTestWorker") + name + ".so";
      // copy_file throws when the source is missing, so set-up fails here instead of a test
      // reporting a worker that was not found.
      fs::copy_file(fs::path(QD_TEST_WORKER_DIR) / file, dir_.path() / "Workers" / file);
    }
    // The criteria stay the same throughout, so they are written once here, while Load rewrites
    // the other settings file each time.
    dir_.Write("Tervalis/Settings/ZBCriteria.xml",
               R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
    settings_->m_EventLog.Register("Zorbane Tervalis");
    // The pool that item 6 of a worker is matched against; a worker without item 6 belongs to any
    // pool.
    settings_->m_strAppPoolName = "OwaPool";
    // A listed worker with "0" in item 7 turns this off, so it has to start out on.
    settings_->m_bAllWorkersSkipProxy = true;
  }
  void TearDown() override {
    host_.Clear();
    settings_->m_strSettingsFolder.clear();
  }
  // Only writes and reads the settings; the host is untouched until LoadServiceWorkers. A test may
  // call it again after clearing the host.
  void Load(const std::string& workers) {
    dir_.Write("Tervalis/Settings/TervalisSettings.xml",
               "<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS>" + workers +
                   "</SERVICEWORKERS></SETTINGS>");
    // ServiceWorkerFolder cuts this back two components to the root of the tree, the folder that
    // the workers' paths are joined to.
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    // A failed assertion here returns from Load only; the calling test fails but runs on.
    ASSERT_EQ(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder), S_OK);
  }
  std::vector<std::string> ListedNames() const {
    std::vector<std::string> names;
    for (const auto& w : host_.m_vecServiceWorkers) names.push_back(w->m_strName);
    return names;
  }
  std::string Root() const { return dir_.path().string() + "/"; }
  // A record without strings gives an empty text, so the texts keep the same positions as the
  // records.
  static std::vector<std::string> EventTexts(const platform::eventlog::ScopedRecordingSink& events) {
    std::vector<std::string> texts;
    for (const auto& r : events->Records()) texts.push_back(r.strings.empty() ? "" : r.strings[0]);
    return texts;
  }

  // Members are destroyed in reverse order, so the host goes before the folder its libraries were
  // loaded from.
  quodeck::test::TempDir dir_{"swhost"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
};

// A trailing slash does not count as a component, and a path without enough components to cut
// comes back unchanged.
TEST(ServiceWorkerFolderOf, CutsTheSettingsFolderBackTwoComponents) {
  EXPECT_EQ(ServiceWorkerFolder("/r/Tervalis/Settings/"), "/r/");
  EXPECT_EQ(ServiceWorkerFolder("/r/Tervalis/Settings"), "/r/");
  EXPECT_EQ(ServiceWorkerFolder("Settings"), "Settings");
}

TEST_F(ServiceWorkerHostTest, WorkersAreListedInOrderAndOnlyThoseOfThisPoolAreLoadedAndAsked) {
  // The orders run against the IDs, so a list kept in file order or sorted by ID would fail.
  // Workers 3 and 5 name the same library and differ in their pool, and worker 2 has backslashes
  // in its path.
  Load(Worker(1, "Workers/QdTestWorkerA.so", "1", 5, "A") +
       Worker(2, "Workers\\QdTestWorkerB.so", "1", -1, "B", "owapool;Other") +  // pool differs in case only
       Worker(3, "Workers/QdTestWorkerC.so", "1", 3, "C") +
       Worker(4, "Workers/QdTestWorkerNoTerminate.so", "1", 0, "NoTerminate") +
       Worker(5, "Workers/QdTestWorkerC.so", "1", 1, "OtherPool", "EcpPool") +
       Worker(6, "Workers/QdTestWorkerA.so", "0", 2, "NotLoaded") + Worker(7, "", "1", 2, "NoPath"));
  platform::eventlog::ScopedRecordingSink events;
  quodeck::test::LogCapture log;
  ASSERT_TRUE(LoadServiceWorkers(&host_));
  // The orders -1, 1, 3 and 5 give B, OtherPool, C, A. NoTerminate drops out for lack of an
  // export, NotLoaded for its "0" flag and NoPath for its missing item 1. A worker of another pool
  // keeps its place in the list.
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"B", "OtherPool", "C", "A"}));
  EXPECT_TRUE(host_.m_bActive);
  EXPECT_TRUE(host_.NotificationFor(SF_NOTIFY_PREPROC_HEADERS) != nullptr);

  // Index 1 is OtherPool: it is listed, but its library is not loaded, so it has no module and no
  // entry points.
  const CServiceWorkerDLLInfo& other = *host_.m_vecServiceWorkers[1].Get();
  EXPECT_FALSE(other.m_bPoolSubscribed);
  EXPECT_TRUE(other.m_hModule.IsEmpty());
  EXPECT_EQ(other.m_pfnGetFilterVersion, nullptr);
  EXPECT_TRUE(log.Contains("SW OtherPool with ID 5 is not subscribed to App Pool OwaPool"));
  EXPECT_TRUE(log.Contains("SW B with ID 2 is subscribed to App Pool OwaPool"));
  EXPECT_TRUE(log.Contains("App pool empty for A. Automaticalyy is subscribed"));
  EXPECT_TRUE(log.Contains("CServiceWorkerDLLInfo::Initialize() couldn't find TerminateFilter"));
  EXPECT_TRUE(log.Contains("LoadServiceWorkers path not found for SW ID: 7"));
  EXPECT_FALSE(log.Contains("NotLoaded"));
  // The missing export is the one problem here that reaches the event log; the missing path and
  // the foreign pool are only traced.
  EXPECT_EQ(EventTexts(events), (std::vector<std::string>{
                                    "Service worker NoTerminate  couldn't find exported function  TerminateFilter "
                                    "AppPool: OwaPool"}));

  HTTP_FILTER_VERSION version{};
  // Drops the lines written while loading, so the checks below see only what initialization
  // writes.
  log.Clear();
  ASSERT_TRUE(host_.InitializeServiceWorkers(&version));
  // The authentication bit the workers asked for never reaches the web server.
  EXPECT_EQ(version.dwFlags, SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION);
  // Each subscribed worker ends up with the pre-processing bit alone, so the two end-of-request
  // and end-of-session bits in the flags above are the host's own addition.
  for (const auto& w : host_.m_vecServiceWorkers) {
    SCOPED_TRACE(w->m_strName);
    EXPECT_EQ(w->m_bEnabled, w->m_bPoolSubscribed);
    EXPECT_EQ(w->m_dwNotificationMask, w->m_bPoolSubscribed ? SF_NOTIFY_PREPROC_HEADERS : 0u);
  }
  EXPECT_FALSE(log.Contains("GetFilterVersion SW OtherPool"));
  const std::string line = "GetFilterVersion SW B, Version: ";
  const std::string text = log.Text();
  const std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // The index is that of the first character after "Version: "; a line break there would mean an
  // empty version.
  EXPECT_NE(text[at + line.size()], '\n') << "the worker's file version is missing";
  EXPECT_NE(EventTexts(events).back().find("Zorbane loaded and initialized SW A, Version: "), std::string::npos);

  // The notification reaches the workers in their order: -1, 3, 5 (the workers' part of it, on
  // a hand-made request: the filter's own pre-processing is tested in CPreProcNotificationTest).
  HTTP_FILTER_CONTEXT pfc{};
  pfc.WriteClient = &HostTestWriteClient;
  CFilterContext& context = quodeck::test::filter::StartRequest(pfc);
  // Worker 5 gets a record too, so its silence below comes from its pool and not from a missing
  // record.
  for (DWORD id : {1u, 2u, 3u, 5u}) {
    SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context.m_DLLContexts);
    *slot = SwHandle<CDLLContext>(new CDLLContext());
    (*slot)->m_dwServiceWorkerID = id;
  }
  HTTP_FILTER_PREPROC_HEADERS headers{};
  g_hostWritten.clear();
  CBaseNotification workersOnly(&host_, SF_NOTIFY_PREPROC_HEADERS);
  EXPECT_EQ(workersOnly.Notify(&pfc, &headers), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_hostWritten, "B C A ");
  // A type none of the six serves, and one no worker asked for, are passed on.
  g_hostWritten.clear();
  EXPECT_EQ(host_.Dispatch(&pfc, SF_NOTIFY_AUTHENTICATION, &headers), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.Dispatch(&pfc, SF_NOTIFY_SEND_RESPONSE, &headers), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_hostWritten, "");
  quodeck::test::filter::EndRequest(pfc);

  // The loop includes OtherPool, so the call has to answer TRUE for a worker whose library was
  // never loaded as well.
  for (const auto& w : host_.m_vecServiceWorkers) EXPECT_EQ(w->CallTerminateFilter(0), TRUE);
  host_.Clear();
  EXPECT_TRUE(host_.m_vecServiceWorkers.empty());
  EXPECT_EQ(host_.NotificationFor(SF_NOTIFY_PREPROC_HEADERS), nullptr);
}

TEST_F(ServiceWorkerHostTest, APathOutsideTheTreeOrNamingNoFileIsRefused) {
  struct Case {
    std::string item;
    std::string path;  // in the event
  };
  // An absolute path is joined to the root like any other, which is why the expected path holds
  // the root twice.
  const std::string absolute = Root() + "Workers/QdTestWorkerA.so";
  // A ".." is refused even where it leads back to an existing library inside the tree. Backslashes
  // become slashes before the check, as the expected path of the fourth case shows. The last case
  // exists but is a folder, not a file.
  const Case cases[] = {
      {absolute, Root() + absolute},
      {"../" + dir_.path().filename().string() + "/Workers/QdTestWorkerA.so",
       Root() + "../" + dir_.path().filename().string() + "/Workers/QdTestWorkerA.so"},
      {"Workers/../Workers/QdTestWorkerA.so", Root() + "Workers/../Workers/QdTestWorkerA.so"},
      {"Workers\\..\\Workers\\QdTestWorkerA.so", Root() + "Workers/../Workers/QdTestWorkerA.so"},
      {"Workers/Missing.so", Root() + "Workers/Missing.so"},
      {"Workers", Root() + "Workers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    host_.Clear();
    Load(Worker(1, c.item, "1", 0, "A"));
    // A new sink for each case, so exactly one event is expected and earlier refusals do not
    // count.
    platform::eventlog::ScopedRecordingSink events;
    quodeck::test::LogCapture log;
    // The refused worker was the only one, so loading as a whole fails and the host stays
    // inactive.
    EXPECT_FALSE(LoadServiceWorkers(&host_));
    EXPECT_TRUE(host_.m_vecServiceWorkers.empty());
    EXPECT_FALSE(host_.m_bActive);
    EXPECT_TRUE(log.Contains("LoadServiceWorkers path to service worker dll invalid " + c.path)) << log.Text();
    EXPECT_TRUE(log.Contains("LoadServiceWorkers no Service workers are loaded"));
    EXPECT_EQ(EventTexts(events),
              (std::vector<std::string>{"Zorbane path to service worker dll invalid Path: " + c.path +
                                        " AppPool: OwaPool"}));
  }
}

// Only a worker that is listed has a say in whether every worker skips proxied requests: one
// whose library does not load is not read further, so its "do not skip" leaves the others'
// "skip" standing.
TEST_F(ServiceWorkerHostTest, AWorkerThatDoesNotLoadHasNoSayOnProxiedRequests) {
  // The file has to exist to get past the path check; its content then makes the library load
  // fail.
  dir_.Write("Workers/Broken.so", "not a library");
  struct Case {
    const char* brokenSkips;
    const char* listedSkips;
    bool allSkip;
  };
  // The first case is the one that matters: the "0" of the broken worker must not count. The last
  // shows that the same "0" does count when it comes from a listed worker.
  const Case cases[] = {{"0", "1", true}, {"1", "1", true}, {"1", "0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("broken ") + c.brokenSkips + ", listed " + c.listedSkips);
    host_.Clear();
    // Loading can turn the flag off, so each case starts again from on.
    settings_->m_bAllWorkersSkipProxy = true;
    Load(Worker(1, "Workers/QdTestWorkerA.so", "1", 1, "A", "", c.listedSkips) +
         Worker(2, "Workers/Broken.so", "1", 2, "Broken", "", c.brokenSkips));
    quodeck::test::LogCapture log;
    ASSERT_TRUE(LoadServiceWorkers(&host_));
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(log.Contains("LoadServiceWorkers LoadLibrary failed " + Root() + "Workers/Broken.so")) << log.Text();
    EXPECT_EQ(settings_->m_bAllWorkersSkipProxy, c.allSkip);
  }
}

// A library that does not load is left out with an error event. One whose GetFilterVersion
// answers FALSE stays listed but disabled: what it asked for is not asked of the web server and
// no notification reaches it. Alone, it leaves the filter asking for nothing.
TEST_F(ServiceWorkerHostTest, AWorkerThatDoesNotLoadOrRefusesToStartIsNeverCalled) {
  dir_.Write("Workers/Broken.so", "not a library");
  Load(Worker(1, "Workers/QdTestWorkerA.so", "1", 1, "A") + Worker(2, "Workers/Broken.so", "1", 2, "Broken") +
       Worker(3, "Workers/QdTestWorkerRefuses.so", "1", 3, "Refuses"));
  platform::eventlog::ScopedRecordingSink events;
  quodeck::test::LogCapture log;
  ASSERT_TRUE(LoadServiceWorkers(&host_));
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"A", "Refuses"}));
  const std::string broken = Root() + "Workers/Broken.so";
  EXPECT_TRUE(log.Contains("LoadServiceWorkers LoadLibrary failed " + broken)) << log.Text();
  // One event for Broken and none for Refuses, whose library loads normally; its refusal shows
  // only once GetFilterVersion is called.
  ASSERT_EQ(EventTexts(events).size(), 1u);
  // Finding the text at position 0 tests for a prefix; the loader's own error text after it is not
  // compared.
  EXPECT_EQ(EventTexts(events)[0].rfind("Zorbane couldn't load Service worker Broken, " + broken + " error: ", 0), 0u)
      << EventTexts(events)[0];

  HTTP_FILTER_VERSION version{};
  log.Clear();
  ASSERT_TRUE(host_.InitializeServiceWorkers(&version));
  EXPECT_EQ(version.dwFlags, SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION);
  const CServiceWorkerDLLInfo& refuses = *host_.m_vecServiceWorkers[1].Get();
  EXPECT_FALSE(refuses.m_bEnabled);
  EXPECT_EQ(refuses.m_dwNotificationMask, 0u);
  EXPECT_TRUE(log.Contains("Service Worker failed to initialize Refuses, Refuses Version: 1")) << log.Text();
  EXPECT_TRUE(log.Contains("GetFilterVersion failed SW Refuses"));
  EXPECT_EQ(EventTexts(events).back().rfind("Zorbane failed to initialize SW Refuses, Version: ", 0), 0u)
      << EventTexts(events).back();

  HTTP_FILTER_CONTEXT pfc{};
  pfc.WriteClient = &HostTestWriteClient;
  CFilterContext& context = quodeck::test::filter::StartRequest(pfc);
  // Refuses has a record in the request as well, so only its disabled state keeps it from being
  // called.
  for (DWORD id : {1u, 3u}) {
    SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context.m_DLLContexts);
    *slot = SwHandle<CDLLContext>(new CDLLContext());
    (*slot)->m_dwServiceWorkerID = id;
  }
  HTTP_FILTER_PREPROC_HEADERS headers{};
  HTTP_FILTER_RAW_DATA raw{};
  g_hostWritten.clear();
  CBaseNotification preProc(&host_, SF_NOTIFY_PREPROC_HEADERS);
  CBaseNotification rawData(&host_, SF_NOTIFY_SEND_RAW_DATA);
  EXPECT_EQ(preProc.Notify(&pfc, &headers), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(rawData.Notify(&pfc, &raw), SF_STATUS_REQ_NEXT_NOTIFICATION);
  // One write in all: A answers the pre-processing call, and nobody answers the raw-data call.
  EXPECT_EQ(g_hostWritten, "A ");
  quodeck::test::filter::EndRequest(pfc);

  host_.Clear();
  Load(Worker(3, "Workers/QdTestWorkerRefuses.so", "1", 3, "Refuses"));
  // Loading still succeeds with Refuses alone, since it is listed; the failure comes from
  // initialization, when no worker is left enabled.
  ASSERT_TRUE(LoadServiceWorkers(&host_));
  // Clears the flags of the first run, which would otherwise still be set when they are compared
  // with 0.
  version = HTTP_FILTER_VERSION{};
  EXPECT_FALSE(host_.InitializeServiceWorkers(&version));
  EXPECT_EQ(version.dwFlags, 0u);
}

TEST_F(ServiceWorkerHostTest, WithoutWorkersTheHostIsInactiveAndPassesEverythingOn) {
  Load("");
  EXPECT_FALSE(LoadServiceWorkers(&host_));
  EXPECT_FALSE(host_.m_bActive);
  HTTP_FILTER_VERSION version{};
  EXPECT_FALSE(host_.InitializeServiceWorkers(&version));
  EXPECT_EQ(version.dwFlags, 0u);
  // With null for both context and data, an inactive host has to answer before it looks at either.
  EXPECT_EQ(host_.Dispatch(nullptr, SF_NOTIFY_PREPROC_HEADERS, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
}

}  // namespace

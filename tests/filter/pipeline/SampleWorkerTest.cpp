// The example service worker (components/sampleworker) under the filter's host: two copies
// with their own settings files and order numbers, called in that order, tracing through the
// filter's callback, answering their configured path, taking the status a request asks of them
// and counting in their custom property.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_sampleTraces;
std::string g_sampleWritten;
std::vector<DWORD> g_sampleSetProperties;

void SampleTrace(const char* text) { g_sampleTraces.emplace_back(text); }
BOOL SampleWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_sampleWritten.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}
// The user's property 4 holds "41" until a worker writes it.
bool SampleGetProperty(CDLLContext* context, DWORD id, bool) {
  if (id != 4) return false;
  if (context->m_CustomProperties.Empty()) {
    CCustomPropertyRecord* record = tervalis::SwListAppend(context->m_CustomProperties);
    record->m_dwItemID = 4;
    record->m_strValue.Assign("41");
  }
  return true;
}
bool SampleSetProperty(CDLLContext*, DWORD id) {
  g_sampleSetProperties.push_back(id);
  return true;
}

std::string SampleItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

class SampleWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* copy : {"SampleA", "SampleB"}) {
      fs::create_directories(dir_.path() / "Workers" / copy);
      fs::copy_file(QD_SAMPLE_WORKER_LIBRARY, dir_.path() / "Workers" / copy / "SampleWorker.so");
      dir_.Write(std::string("Workers/") + copy + "/SampleWorker.so.conf",
                 std::string("name = ") + copy + "\nanswerPath=/owa/answer-" + copy + "\npropertyId=4\n");
    }
    dir_.Write("Tervalis/Settings/ZBCriteria.xml",
               R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
    // SampleB is worker 1 with order 7, SampleA worker 2 with order -2: A is called first.
    dir_.Write("Tervalis/Settings/TervalisSettings.xml",
               "<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS>"
               "<SERVICEWORKER ID=\"1\" DESCR=\"B\">" +
                   SampleItem(1, "Workers/SampleB/SampleWorker.so") + SampleItem(2, "1") + SampleItem(3, "7") +
                   SampleItem(4, "SampleB") +
                   "</SERVICEWORKER><SERVICEWORKER ID=\"2\" DESCR=\"A\">" +
                   SampleItem(1, "Workers/SampleA/SampleWorker.so") + SampleItem(2, "1") + SampleItem(3, "-2") +
                   SampleItem(4, "SampleA") + "</SERVICEWORKER></SERVICEWORKERS></SETTINGS>");
    settings_->m_strAppPoolName = "OwaPool";
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    ASSERT_EQ(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder), S_OK);
    ASSERT_TRUE(LoadServiceWorkers(&host_));
    HTTP_FILTER_VERSION version{};
    ASSERT_TRUE(host_.InitializeServiceWorkers(&version));
    g_sampleTraces.clear();
    g_sampleWritten.clear();
    g_sampleSetProperties.clear();
  }
  void TearDown() override {
    host_.Clear();
    settings_->m_strSettingsFolder.clear();
  }

  // A request to `url` with `query` parameters, subscribed to by both workers.
  void NewRequest(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query) {
    context_.emplace();
    SwHandle<CFilterCallbackPrototypes> callbacks(new CFilterCallbackPrototypes());
    callbacks->WorkerTrace = &SampleTrace;
    callbacks->WorkerGetProperty = &SampleGetProperty;
    callbacks->WorkerSetProperty = &SampleSetProperty;
    SwHandle<CHeadersAndIISVariables> variables(new CHeadersAndIISVariables());
    tervalis::SetVariable(*variables.Get(), "URL", url);
    for (const auto& [name, value] : query) tervalis::SetQueryParameter(*variables.Get(), name, value);
    for (DWORD id : {1u, 2u}) {
      SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context_->m_DLLContexts);
      *slot = SwHandle<CDLLContext>(new CDLLContext());
      (*slot)->m_dwServiceWorkerID = id;
      (*slot)->m_Callbacks = callbacks;
      (*slot)->m_HeadersAndVariables = variables;
    }
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.WriteClient = &SampleWriteClient;
    pfc_.pFilterContext = &*context_;
  }
  // The workers' part of a notification on the hand-made request; the filter's own
  // pre-processing (which would replace that request by one it builds) is tested in
  // CPreProcNotificationTest.
  DWORD Notify(DWORD type) { return CBaseNotification(&host_, type).Notify(&pfc_, &headers_); }

  quodeck::test::TempDir dir_{"sample"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  std::optional<CFilterContext> context_;
  HTTP_FILTER_CONTEXT pfc_{};
  HTTP_FILTER_PREPROC_HEADERS headers_{};
};

TEST_F(SampleWorkerTest, TwoCopiesRunInTheirOrderAndTraceThroughTheFilter) {
  NewRequest("/owa/", {});
  EXPECT_EQ(Notify(SF_NOTIFY_PREPROC_HEADERS), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_sampleTraces, (std::vector<std::string>{"SampleA: notification 16384 worker 2",
                                                      "SampleB: notification 16384 worker 1"}));
  EXPECT_EQ(g_sampleWritten, "");
}

TEST_F(SampleWorkerTest, TheConfiguredPathIsAnsweredByItsWorker) {
  NewRequest("/owa/answer-SampleB", {});
  EXPECT_EQ(Notify(SF_NOTIFY_PREPROC_HEADERS), SF_STATUS_REQ_FINISHED_KEEP_CONN);
  EXPECT_NE(g_sampleWritten.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(g_sampleWritten.find("\r\n\r\nSample worker answer\n"), std::string::npos);
  EXPECT_TRUE(context_->m_bHandled);
}

TEST_F(SampleWorkerTest, TheStatusARequestAsksDecidesWhoRunsNow) {
  struct Case {
    const char* status;  // asked of SampleA (worker 2, called first)
    DWORD answer;
    std::size_t calls;   // worker calls at pre-processing
  };
  const Case cases[] = {{"0", SF_STATUS_REQ_NEXT_NOTIFICATION, 2}, {"1", SF_STATUS_REQ_NEXT_NOTIFICATION, 2},
                        {"2", SF_STATUS_REQ_NEXT_NOTIFICATION, 1}, {"4", SF_STATUS_REQ_FINISHED_KEEP_CONN, 1},
                        {"8", SF_STATUS_REQ_NEXT_NOTIFICATION, 2}, {"x", SF_STATUS_REQ_NEXT_NOTIFICATION, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    g_sampleTraces.clear();
    NewRequest("/owa/", {{"swstatus2", c.status}});
    EXPECT_EQ(Notify(SF_NOTIFY_PREPROC_HEADERS), c.answer);
    EXPECT_EQ(g_sampleTraces.size(), c.calls);
  }
}

TEST_F(SampleWorkerTest, AtAuthenticationEachWorkerCountsInItsProperty) {
  NewRequest("/owa/", {});
  // The workers' part of authentication complete; the filter's own (the user's criterion) is
  // tested in CAuthCompleteNotificationTest.
  CBaseNotification workersOnly(&host_, SF_NOTIFY_AUTH_COMPLETE);
  EXPECT_EQ(workersOnly.Notify(&pfc_, &headers_), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_sampleSetProperties, (std::vector<DWORD>{4, 4}));
  EXPECT_NE(std::find(g_sampleTraces.begin(), g_sampleTraces.end(), "SampleA: property 4 41 -> 42"),
            g_sampleTraces.end());
}

}  // namespace

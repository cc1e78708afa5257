// The example service worker (components/sampleworker) under the filter's host: two copies
// with their own settings files and order numbers, called in that order, tracing through the
// filter's callback, answering their configured path, taking the status a request asks of them,
// counting in their custom property and, at send raw data, asking for their script in the
// webmail page they subscribe to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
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

// What the workers submitted at send raw data: kind, offset of the position in the page, text.
struct SampleInstruction {
  DWORD kind;
  std::ptrdiff_t offset;
  std::string text;
  bool operator==(const SampleInstruction&) const = default;
};
std::vector<SampleInstruction> g_sampleSubmitted;
const char* g_samplePage = nullptr;
std::string g_sampleDecoration;

DWORD SampleSubmit(CDLLContext*, CBufferInstructionList* list) {
  for (CBufferInstructionNode* node = list->First(); node != list->Sentinel(); node = node->m_pNext) {
    const CBufferInstruction* instruction = node->m_Instruction.Get();
    g_sampleSubmitted.push_back({instruction->m_dwKind, instruction->m_pPosition - g_samplePage,
                                 instruction->m_pszText != nullptr ? instruction->m_pszText : "<none>"});
  }
  return 0;
}
// The request's cached-script decoration, as the filter added it ("ZB_CsmPrefix:").
BOOL SampleServerVariable(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  if (std::string(name) != "HTTP_ZB_CSMPREFIX" || g_sampleDecoration.empty()) return FALSE;
  if (*size < g_sampleDecoration.size() + 1) {
    *size = static_cast<DWORD>(g_sampleDecoration.size() + 1);
    return FALSE;
  }
  std::memcpy(buffer, g_sampleDecoration.c_str(), g_sampleDecoration.size() + 1);
  *size = static_cast<DWORD>(g_sampleDecoration.size() + 1);
  return TRUE;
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
    quodeck::test::filter::EndRequest(pfc_);
    host_.Clear();
    settings_->m_strSettingsFolder.clear();
  }

  // A request to `url` with `query` parameters, subscribed to by both workers.
  void NewRequest(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query) {
    quodeck::test::filter::EndRequest(pfc_);
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.WriteClient = &SampleWriteClient;
    context_ = &quodeck::test::filter::StartRequest(pfc_);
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
  }
  // The workers' part of a notification on the hand-made request; the filter's own
  // pre-processing (which would replace that request by one it builds) is tested in
  // CPreProcNotificationTest.
  DWORD Notify(DWORD type) { return CBaseNotification(&host_, type).Notify(&pfc_, &headers_); }

  quodeck::test::TempDir dir_{"sample"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  CFilterContext* context_ = nullptr;  // the record of the request of pfc_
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

// At send raw data a worker whose subscription record names the PAGE that the page's
// "<!-- OwaPage = ... -->" names submits one ADD: its script element, under the request's
// decoration, in front of "</head>" (the first script insertion point); nothing else, and
// nothing for another page, a page without the comment or "</head>", or a request without a
// decoration. Only SampleA (worker 2) has a PAGE.
TEST_F(SampleWorkerTest, AtSendRawDataTheWorkerAsksForItsScriptInItsPage) {
  struct Case {
    const char* name;
    const char* page;        // the PAGE of SampleA's subscription record
    const char* comment;     // in the page; "" none
    const char* decoration;  // "" none
    bool head = true;        // the page has "</head>"
    bool added = true;
  };
  const Case cases[] = {
      {"its page", "ReadMessage", "<!-- OwaPage = ReadMessage -->", "COOHBzb_"},
      {"its page, other case and blanks", "readmessage", "<!-- OwaPage =\tREADMESSAGE  -->", "COOHBzb_"},
      {"a decorated folder", "ReadMessage", "<!-- OwaPage = ReadMessage -->", "COOHBzb_/"},
      {"another page", "ReadMessage", "<!-- OwaPage = Inbox -->", "COOHBzb_", true, false},
      {"a page name that only begins with it", "Read", "<!-- OwaPage = ReadMessage -->", "COOHBzb_", true, false},
      {"no comment", "ReadMessage", "", "COOHBzb_", true, false},
      {"no page subscribed", "", "<!-- OwaPage = ReadMessage -->", "COOHBzb_", true, false},
      {"no decoration", "ReadMessage", "<!-- OwaPage = ReadMessage -->", "", true, false},
      {"a decoration that is no name", "ReadMessage", "<!-- OwaPage = ReadMessage -->", "ab\"><x", true, false},
      {"no head end", "ReadMessage", "<!-- OwaPage = ReadMessage -->", "COOHBzb_", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRequest("/owa/", {});
    g_sampleSubmitted.clear();
    g_sampleDecoration = c.decoration;
    pfc_.GetServerVariable = &SampleServerVariable;
    CSubscriptionMatch* match = tervalis::SwListAppend(context_->m_SubscriptionMatches);
    match->m_dwSWID = 2;
    match->m_strPAGE.Assign(c.page);
    match->m_bMatched = true;

    const std::string text = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html>") +
                             c.comment + "<html><head><title>t</title>" + (c.head ? "</head>" : "") +
                             "<body><a href=\"x\">x</a></body></html>";
    SwHandle<COutboundContext> outbound(new COutboundContext());
    outbound->m_pszBigBuffer = new char[text.size() + 1]();
    std::memcpy(outbound->m_pszBigBuffer, text.data(), text.size());
    outbound->m_dwBigBufferLength = static_cast<DWORD>(text.size());
    char* top = outbound->m_pszBigBuffer;
    g_samplePage = top;
    SwHandle<CCommonPointers> pointers(new CCommonPointers());
    pointers->m_pszTop = top;
    pointers->m_pszBottom = top + text.size();
    if (*c.comment != '\0') {
      pointers->m_pszCommentBegin = top + text.find(c.comment);
      pointers->m_pszCommentEnd = pointers->m_pszCommentBegin + std::strlen(c.comment);
      pointers->m_dwCommentLength = static_cast<DWORD>(std::strlen(c.comment));
    }
    const std::size_t headEnd = text.find("</head>");
    if (headEnd != std::string::npos) pointers->m_pszScriptInsertionPoint1 = top + headEnd;
    outbound->m_CommonPointers = pointers;
    for (SwHandle<CDLLContext>& record : context_->m_DLLContexts) {
      record->m_OutboundContext = outbound;
      record->m_pFilterContext = &*context_;
      record->m_Callbacks->WorkerSubmitBufferCommands = &SampleSubmit;
    }

    HTTP_FILTER_RAW_DATA raw{};
    EXPECT_EQ(CBaseNotification(&host_, SF_NOTIFY_SEND_RAW_DATA).Notify(&pfc_, &raw), SF_STATUS_REQ_NEXT_NOTIFICATION);
    if (c.added) {
      EXPECT_EQ(g_sampleSubmitted,
                (std::vector<SampleInstruction>{{CBufferInstruction::INSTRUCTION_ADD, static_cast<std::ptrdiff_t>(headEnd),
                                                 std::string("<script type=\"text/javascript\" src=\"/owa/zbscripts/") +
                                                     c.decoration + "viewer-links.js\"></script>"}}));
    } else {
      EXPECT_TRUE(g_sampleSubmitted.empty()) << g_sampleSubmitted.front().text;
    }
  }
  g_samplePage = nullptr;
}

}  // namespace

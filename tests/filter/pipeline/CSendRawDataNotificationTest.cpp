// Send raw data over a fake web server: responses handed over in blocks, each block's outgoing
// bytes checked byte for byte. The request's COutboundContext is filled by hand the way the
// send-response step leaves it (chunked flag, expected Content-Length); fake workers read the
// buffered response through their record and submit buffer instructions through the filter's
// callback.
#include "filter/pipeline/CSendRawDataNotification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Handle.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using RdAction = std::function<void(CDLLContext&)>;
// Indexed directly by worker id. The fixture registers ids 1 and 2, so slot 0 stays empty and a
// worker with id 3 would need a larger array.
RdAction g_rdAction[3];
std::vector<std::string> g_rdCalls;  // "<id>:<thread user>"
// Send empties this before each block, so after a Notify call it holds just the bytes that call
// wrote past the block itself.
std::string g_rdWritten;             // WriteClient's bytes
// A worker hands out a raw pointer to this array, so it has static storage and outlives the worker
// call that publishes it.
char g_rdReplacement[] = "replaced!";

// The entry point of both fake workers. It notes who ran it, then runs the action the test stored
// for that worker's id, if there is one.
DWORD RdWorkerProc(CDLLContext* record) {
  const auto token = platform::security::CurrentThreadToken();
  const DWORD id = record->m_dwServiceWorkerID;
  // The user is read from the thread at the moment of the call, which is how the tests see
  // impersonation. Without a thread token the entry would be "1:" and would not match "1:alice".
  g_rdCalls.push_back(std::to_string(id) + ":" + (token ? token->Info().user : std::string()));
  // Set before the action runs, so that an action can put another status such as REPLACE_BUFFER in
  // its place.
  record->m_dwStatus = CONTROL_NONE;
  if (g_rdAction[id]) g_rdAction[id](*record);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// Takes the length from *bytes and not from a terminator, since response bytes may hold zeros.
// Returning TRUE with *bytes unchanged reports everything as written.
BOOL RdWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_rdWritten.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

// The worker's view of the buffered response.
const COutboundContext& RdOutbound(const CDLLContext& record) { return *record.m_OutboundContext.Get(); }
// These pointers point into the buffered response, so an instruction's position can be taken from
// them directly while the worker runs.
const CCommonPointers& RdPointers(const CDLLContext& record) { return *RdOutbound(record).m_CommonPointers.Get(); }

// One buffer instruction in plain form. The position is an address inside the live buffer, so it
// can be formed only once the response is buffered, that is, within a worker's action.
struct RdInstruction {
  DWORD kind;
  char* position;
  std::string text;
  // The number of bytes a DELETE removes; an ADD leaves it at 0 and is sized by its text.
  DWORD count = 0;
};

// Submits the instructions as one list through the filter's callback; the callback's answer.
DWORD RdSubmit(CDLLContext& record, const std::vector<RdInstruction>& instructions) {
  CBufferInstructionList list;
  for (const RdInstruction& i : instructions) {
    auto* instruction = new CBufferInstruction();
    instruction->m_dwKind = i.kind;
    instruction->m_pPosition = i.position;
    // The text travels as a zero-terminated string without a length, so an ADD text cannot carry a
    // zero byte. Other kinds get no text at all.
    if (i.kind == CBufferInstruction::INSTRUCTION_ADD) instruction->SetText(i.text.c_str());
    instruction->m_dwCount = i.count;
    list.Add(instruction);
  }
  // The list is a local of this function, so it exists only until the callback returns.
  return record.m_Callbacks->WorkerSubmitBufferCommands(&record, &list);
}

// 54 bytes long, which is what one insertion adds to a body: a 5000-byte page becomes 5054 and the
// rebuilt Content-Length has to say so.
const std::string kRdScript = "<script src=\"/owa/zbscripts/viewer-links.js\"></script>";

// Adds the viewer's script before "</HEAD>".
void RdAddScript(CDLLContext& record) {
  // An answer of 0 means the list was taken over, not that it will be applied. Instructions with
  // positions outside the buffer get the same 0 and are refused later, when the answer is rebuilt.
  EXPECT_EQ(RdSubmit(record, {{CBufferInstruction::INSTRUCTION_ADD, RdPointers(record).m_pszScriptInsertionPoint1,
                               kRdScript}}),
            0u);
}

// Offset 0 is the position just behind the last byte, negative offsets lie inside the buffer, and
// positive ones outside. The sum is done on integers because C++ leaves pointer arithmetic beyond
// an array undefined, and the refusal tests need such addresses.
char* RdFromEnd(const CDLLContext& record, std::ptrdiff_t offset) {
  const COutboundContext& outbound = RdOutbound(record);
  return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(outbound.m_pszBigBuffer) +
                                 outbound.m_dwBigBufferLength + offset);
}

// `text` with `insert` put in front of the first `before`.
std::string RdInsert(std::string text, const std::string& before, const std::string& insert) {
  // `before` has to occur in the text: otherwise find gives npos and insert throws
  // std::out_of_range. The search is case-sensitive, so the tests pass "</head>" as RdPage spells
  // it.
  text.insert(text.find(before), insert);
  return text;
}
std::string RdReplace(std::string text, const std::string& from, const std::string& to) {
  // Replaces the first match only and, like RdInsert, throws when `from` does not occur.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A page of exactly `size` bytes.
std::string RdPage(std::size_t size, const std::string& comment = "") {
  const std::string start = comment + "<html><head><title>Inbox</title></head><body>";
  const std::string end = "</body></html>";
  // The fixed parts take 45 and 14 bytes, so RdPage(300) gets 241 filler bytes. A size smaller
  // than the fixed parts plus the comment would wrap the unsigned subtraction and ask for an
  // enormous string.
  return start + std::string(size - start.size() - end.size(), 'm') + end;
}
// The length is only printed, never checked against a body. The line stands after Content-Type,
// where the filter keeps it when rebuilding; a head that had no such line gets one right behind
// the status line, so expectations for chunked answers spell out their head instead of using this.
std::string RdHeaders(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
const std::string kRdChunkedHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
// The size goes out in hexadecimal, as chunked coding requires: 120 bytes give "78". Empty data
// would give "0" and an empty line, which is the end of a chunked body, so pass at least one byte
// for a real chunk.
std::string RdChunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class RawDataTest : public ::testing::Test {
 protected:
  // The settings object is shared with other tests in the process, so whatever is changed here is
  // saved first and put back in TearDown.
  void SetUp() override {
    settings_->m_EventLog.Register("Zorbane Tervalis");
    savedPassThrough_ = settings_->m_vecPassThroughUrls;
    // With no fragments configured, no URL can end a request early; the pass-through test sets its
    // own.
    settings_->m_vecPassThroughUrls.clear();
    os_ = settings_->m_dwOSMajorVersion;
    // Pinned so that the results do not depend on the value the settings held before; TearDown
    // puts that value back.
    settings_->m_dwOSMajorVersion = 5;
    Limit(-1);
    for (DWORD id : {1u, 2u}) {
      quodeck::test::filter::AddFakeWorker(host_, id, "raw" + std::to_string(id),
                                           SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST, &RdWorkerProc);
    }
    // The actions are globals and many are lambdas holding references to a finished test's locals,
    // so they must be gone before another request can run them.
    for (auto& action : g_rdAction) action = nullptr;
    g_rdCalls.clear();
    pfc_.cbSize = sizeof(pfc_);
    pfc_.WriteClient = &RdWriteClient;
    // Counted once the settings are loaded (their first load opens a handle that stays).
    handles_ = platform::win32::OpenHandleCount();
  }
  void TearDown() override {
    // The request goes first, so that handles it still holds, such as the user's token, are closed
    // before the count below is compared.
    EndRequest();
    host_.m_vecServiceWorkers.clear();
    settings_->m_vecPassThroughUrls = savedPassThrough_;
    settings_->m_dwOSMajorVersion = os_;
    Limit(-1);  // no item 21 left behind for other tests
    // Has to follow Limit, which sets the folder again. The path leads into this fixture's
    // temporary directory and should not stay in the shared settings.
    settings_->m_strSettingsFolder.clear();
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }

  // Item 21 of the settings file (-1: not there).
  void Limit(int limit) {
    const std::string item =
        limit < 0 ? "" : "<ITEM ID=\"21\" DESCR=\"d\" VALUE=\"" + std::to_string(limit) + "\"/>";
    dir_.Write("Tervalis/Settings/TervalisSettings.xml",
               "<SETTINGS><TERVALISSETTINGS>" + item + "</TERVALISSETTINGS><SERVICEWORKERS></SERVICEWORKERS></SETTINGS>");
    dir_.Write("Tervalis/Settings/ZBCriteria.xml",
               R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    // A failed ASSERT here leaves only this helper; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
  }

  // A request as send-response leaves it: records of both workers, the user's duplicated token,
  // and an outbound context with the chunked flag and the Content-Length of the response head.
  CFilterContext& NewRequest(bool chunked, DWORD expected, bool token = true) {
    // The fixture has one connection and it carries one request at a time, so the previous request
    // is ended before a new one is started on it.
    EndRequest();
    CFilterContext* context = &quodeck::test::filter::StartRequest(pfc_);
    context->m_HeadersAndVariables = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
    for (DWORD id : {1u, 2u}) {
      // The append yields the new, still empty slot at the end of the list, which is then filled.
      // The records stand in id order, and the tests expect the workers to be called in that
      // order.
      SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context->m_DLLContexts);
      *slot = SwHandle<CDLLContext>(new CDLLContext());
      (*slot)->m_dwServiceWorkerID = id;
      (*slot)->m_Callbacks = callbacks_ = CCalbacksSW::CreateCallbackTable();
      (*slot)->m_pFilterContext = context;
    }
    // As send response starts the answer.
    EXPECT_TRUE(tervalis::FilterRequest::Of(context)->StartAnswer(tervalis::NewOutboundContext()));
    // Written after StartAnswer, because that call is what gives the request its outbound context.
    // The two values are what send-response believed; several tests make them disagree with the
    // head that then arrives.
    context->m_OutboundContext->m_dwChunked = chunked ? 1 : 0;
    context->m_OutboundContext->m_dwExpectedContentLength = expected;
    context->m_OutboundContext->m_dwHttpStatus = 200;
    // Without it the request has no user to impersonate, which is the case where no worker may
    // run.
    if (token) {
      platform::security::TokenInfo info;
      // The name that the workers' call records show after the colon.
      info.user = "alice";
      info.domain = "QUODECK";
      EXPECT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1104", info.userSid));
      context->m_hDuplicatedUserToken = platform::security::CreateToken(info);
    }
    return *context;
  }
  // Read from the connection on each call and not cached, so it turns null once the request's
  // context has left the connection.
  CFilterContext* Context() { return static_cast<CFilterContext*>(pfc_.pFilterContext); }
  void EndRequest() { quodeck::test::filter::EndRequest(pfc_); }

  // Hands `blocks` to the notification one by one; what went out for each (WriteClient's bytes,
  // then the block).
  std::vector<std::string> Send(const std::vector<std::string>& blocks) {
    // One entry per block, so a withheld block shows up as an empty string and the position of the
    // first non-empty entry tells when the answer was let go.
    std::vector<std::string> out;
    // A new object for each Send. What is known about a half-received answer therefore has to live
    // in the request, and a test can send further blocks in a second Send.
    CSendRawDataNotification raw(&host_);
    for (const std::string& block : blocks) {
      // A copy the step may overwrite. It has to stay alive until the outgoing bytes are read
      // below, since the block may still point into it.
      std::string bytes = block;
      // The data size and the buffer size are equal, so the block has no spare room and a longer
      // answer cannot be built in place.
      HTTP_FILTER_RAW_DATA data{bytes.data(), static_cast<DWORD>(bytes.size()), static_cast<DWORD>(bytes.size()), 0};
      g_rdWritten.clear();
      // The status is the same whether the block is withheld, passed on or rebuilt; the difference
      // shows only in the block's pointer and length.
      EXPECT_EQ(raw.Notify(&pfc_, &data), SF_STATUS_REQ_NEXT_NOTIFICATION);
      std::string sent = g_rdWritten;
      // A withheld block may come back with a null pointer or with length 0; both add nothing.
      if (data.pvInData != nullptr) sent.append(static_cast<const char*>(data.pvInData), data.cbInData);
      out.push_back(sent);
    }
    return out;
  }

  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  // Assigned anew for each record, so it ends up referring to the second worker's table; each
  // record has a table of its own.
  SwHandle<CFilterCallbackPrototypes> callbacks_;
  // The shared settings object, not owned by the fixture. Changes to it outlast a test unless
  // TearDown undoes them.
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  quodeck::test::TempDir dir_{"rawdata"};
  std::vector<ci_string> savedPassThrough_;
  DWORD os_ = 5;
  // Compared again at the end of TearDown, so a token or file that a test leaves open fails that
  // test.
  std::size_t handles_ = 0;
};

// Each worker called once, in id order, under the user's identity.
const std::vector<std::string> kRdAlice = {"1:alice", "2:alice"};

TEST(SendRawDataWiring, TheHostHandsRawBlocksToThisStep) {
  CServiceWorkerHost host;
  LoadServiceWorkers(&host);
  // dynamic_cast gives null for any other step, so this catches a host wired to the wrong class.
  // The fixture builds the step directly and would not notice.
  EXPECT_NE(dynamic_cast<CSendRawDataNotification*>(host.NotificationFor(SF_NOTIFY_SEND_RAW_DATA)), nullptr);
}

TEST_F(RawDataTest, AResponseInThreeBlocksIsWithheldUntilWholeThenGoesOutRebuilt) {
  const std::string page = RdPage(5000);
  const std::string response = RdHeaders(5000) + page;
  NewRequest(false, 5000);
  g_rdAction[1] = RdAddScript;
  // The head is 66 bytes, so the cuts fall at 2066 and 4066: the blocks carry the head with 2000
  // body bytes, 2000 more, and the last 1000. Only the third reaches the announced length.
  const std::size_t cut1 = RdHeaders(5000).size() + 2000, cut2 = cut1 + 2000;
  // Has to exist before Send, as it can hold only lines logged while it is alive.
  quodeck::test::LogCapture log;
  const auto out = Send({response.substr(0, cut1), response.substr(cut1, 2000), response.substr(cut2)});
  // The Content-Length becomes 5054, and the whole answer leaves with the block that completed it.
  const std::string rebuilt =
      RdInsert(RdHeaders(5000 + kRdScript.size()) + page, "</head>", kRdScript);
  EXPECT_EQ(out, (std::vector<std::string>{"", "", rebuilt}));
  // The step's trace lines, as an operator's log rules read them.
  for (const std::string& line :
       {std::string("[NotifySendRawData] Step2: Check for full headers"),
        "[NotifySendRawData] Headers size is " + std::to_string(RdHeaders(5000).size()) +
            " bytes including terminating double crlf (if present)",
        std::string("[NotifySendRawData] Raw http status is 200"),
        std::string("[SF_NOTIFY_SENDRAWDATA] Raw content length matches response header content length.  5000"),
        std::string("[NotifySendRawData] Step3: Check for whole response."),
        std::string("[NotifySendRawData] Data is not chunked, but we haven't received enough data."),
        std::string("NotifySendRawData::SendRawData Clear the IIS block! Iteration: 2"),
        std::string("[NotifySendRawData] Data is not chunked, buffer length"),
        std::string("NotifySendRawData::PreProcessNotification exited with 1"),
        std::string("NotifySendRawData::SendRawData Send the block to client! ")}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_EQ(g_rdCalls, kRdAlice);
  // The workers ran under the user's token, which is closed now.
  EXPECT_EQ(Context()->m_hDuplicatedUserToken, nullptr);
  // The completing block counts as held too.
  EXPECT_EQ(Context()->m_dwHeldBlocks, 3u);
  // Later blocks pass through.
  EXPECT_EQ(Send({"trailing"}), (std::vector<std::string>{"trailing"}));
}

// Bytes past the Content-Length in the block that completes the answer (a second answer behind
// it) are no part of it: neither the workers nor the rebuilt answer see them.
TEST_F(RawDataTest, BytesPastTheContentLengthInTheCompletingBlockStayOutOfTheRebuiltAnswer) {
  const std::string page = RdPage(5000);
  // A complete second answer of its own, so its bytes would be easy to take for valid output if
  // they slipped through.
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSMUGGLE";
  const std::string response = RdHeaders(5000) + page;
  for (const bool instruct : {false, true}) {
    // A cut of 0 puts the whole answer and the extra bytes into one block. The other cut, 2066,
    // withholds a first block, so the end is found by counting across blocks.
    for (const std::size_t cut : {std::size_t{0}, RdHeaders(5000).size() + 2000}) {
      SCOPED_TRACE(std::string(instruct ? "an ADD, " : "no instruction, ") + "cut at " + std::to_string(cut));
      NewRequest(false, 5000);
      // Without an instruction nothing is rebuilt, yet the extra bytes still have to be dropped,
      // so both paths are run.
      g_rdAction[1] = instruct ? RdAction(RdAddScript) : RdAction();
      // Cleared after NewRequest, so calls from the previous round do not count in this one.
      g_rdCalls.clear();
      std::vector<std::string> blocks;
      if (cut != 0) blocks.push_back(response.substr(0, cut));
      blocks.push_back(response.substr(cut) + smuggled);
      const auto out = Send(blocks);
      const std::string expected =
          instruct ? RdInsert(RdHeaders(5000 + kRdScript.size()) + page, "</head>", kRdScript) : response;
      EXPECT_EQ(out.back(), expected);
      EXPECT_EQ(g_rdCalls, kRdAlice);
      // The output alone would not show what the workers could read, so the buffer itself is
      // searched as well.
      EXPECT_EQ(tervalis::BigBuffer(*Context()->m_OutboundContext.Get()).find("SMUGGLE"), std::string_view::npos);
    }
  }
}

TEST_F(RawDataTest, AChunkedResponseIsUnchunkedWithItsFramingFixedWhetherOrNotAWorkerChangesIt) {
  const std::string page = RdPage(300);
  // Chunks of 120 and 180 bytes, sent with the sizes "78" and "b4". Neither size line may appear
  // in the result.
  const std::string first = page.substr(0, 120), second = page.substr(120);
  for (const bool instruct : {false, true}) {
    SCOPED_TRACE(instruct);
    NewRequest(true, 0);
    // Worker 2 makes the change this time and worker 1 does nothing, so an instruction from the
    // second caller has to count as well.
    g_rdAction[2] = instruct ? RdAction(RdAddScript) : RdAction();
    g_rdCalls.clear();
    const auto out = Send({kRdChunkedHeaders + RdChunk(first), RdChunk(second) + "0\r\n\r\n"});
    const std::string body = instruct ? RdInsert(page, "</head>", kRdScript) : page;
    // The Transfer-Encoding line goes and a Content-Length of 300, or 354 with the script, comes
    // in behind the status line. This holds without any instruction too, since the buffered body
    // no longer has its chunk framing.
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nContent-Type: text/html\r\n\r\n" + body;
    EXPECT_EQ(out, (std::vector<std::string>{"", expected}));
    EXPECT_EQ(g_rdCalls, kRdAlice);
  }
}

// Responses the filter must not touch: every byte goes out as it came (what was withheld goes
// out with the block that decided), and no worker is called.
TEST_F(RawDataTest, ResponsesThatAreReleasedUnchanged) {
  struct Case {
    const char* name;
    bool chunked;
    DWORD expected;  // the Content-Length send-response saw
    int limit;       // item 21, -1 not set
    std::vector<std::string> blocks;
    std::vector<std::string> out;
    bool ignored = false;  // send-response left the request alone
  };
  // Two chunks of this make a 1200-byte body. With item 21 at 1000 the first is still withheld;
  // the second goes past the limit and releases both.
  const std::string big = std::string(600, 'c');
  const std::string hundred = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </x.css>\r\n\r\n";
  const std::string noContent = "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string notModified = "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The status is not a number, so the answer is let go at once although its Content-Length looks
  // usable.
  const std::string invalid = "HTTP/1.1 2x0 OK\r\nContent-Length: 5\r\n\r\nhel";
  const std::string zero = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // One byte over a limit of 1000. The head already announces 1001, so the first 500 bytes go out
  // at once instead of being held until the limit is reached.
  const std::string over = RdHeaders(1001) + RdPage(1001);
  // In `out` an empty entry is a withheld block, whose bytes then lead the next entry. In the
  // first case the head is withheld, the size line "10000" releases it together with its own
  // block, and "more" passes straight through.
  const Case cases[] = {
      {"a five-digit chunk size", true, 0, -1,
       {kRdChunkedHeaders, "10000\r\n" + std::string(10, 'a'), "more"},
       {"", kRdChunkedHeaders + "10000\r\n" + std::string(10, 'a'), "more"}},
      {"status 100 and what follows it", false, 0, -1, {hundred, ok}, {hundred, ok}},
      // A head that frames no body: nothing behind it is the answer's to buffer or rebuild.
      {"status 204 with chunks", true, 0, -1, {noContent, "5\r\nhello\r\n0\r\n\r\n"}, {noContent, "5\r\nhello\r\n0\r\n\r\n"}},
      {"status 304 with a length and its body", false, 5, -1, {notModified + "hel", "lo"}, {notModified + "hel", "lo"}},
      {"status 103 and what follows it", false, 0, -1, {early, ok}, {early, ok}},
      {"an invalid status line", false, 5, -1, {invalid, "lo"}, {invalid, "lo"}},
      {"Content-Length 0 where send-response saw another", false, 40, -1, {zero}, {zero}},
      {"Content-Length 0 without a type (send-response left it)", false, 0, -1, {zero}, {zero}, true},
      {"item 21 at 1000 and 1001 bytes", false, 0, 1000, {over.substr(0, 500), over.substr(500)},
       {over.substr(0, 500), over.substr(500)}},
      {"no Content-Length and not chunked: the body ends with the connection", false, 0, -1,
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "<html><head></head>", "<body>more</body></html>"},
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "<html><head></head>", "<body>more</body></html>"}},
      {"a chunked response growing past item 21", true, 0, 1000,
       {kRdChunkedHeaders + RdChunk(big), RdChunk(big), "0\r\n\r\n"},
       {"", kRdChunkedHeaders + RdChunk(big) + RdChunk(big), "0\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded before the request starts, so the whole answer is judged by one limit.
    Limit(c.limit);
    CFilterContext& context = NewRequest(c.chunked, c.expected);
    if (c.ignored) tervalis::FilterRequest::Of(&context)->LeaveAlone("the test");
    // Were a worker called by mistake, this would change the bytes as well as the call record.
    g_rdAction[1] = RdAddScript;
    g_rdCalls.clear();
    EXPECT_EQ(Send(c.blocks), c.out);
    EXPECT_TRUE(g_rdCalls.empty());
    if (c.limit >= 0) {
      // Past item 21 nothing more is buffered: the body part held stays within it.
      const COutboundContext& outbound = *Context()->m_OutboundContext.Get();
      EXPECT_LE(outbound.m_dwBigBufferLength, outbound.m_dwHeaderSize + static_cast<DWORD>(c.limit));
    }
  }
}

TEST_F(RawDataTest, ResponsesTheWorkersSee) {
  struct Case {
    const char* name;
    DWORD expected;
    int limit;
    std::vector<std::string> blocks;
    // Actions for ids 1 and 2. Null means the worker is called and recorded but submits nothing.
    RdAction worker1, worker2;
    std::string out;  // what the last block carries; the ones before it are withheld
  };
  const std::string page = RdPage(1000);
  const std::string full = RdHeaders(1000) + page;
  const std::string zeroTyped = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  const std::string withScript = RdInsert(RdHeaders(1000 + kRdScript.size()) + page, "</head>", kRdScript);
  const std::string header = "X-Viewer: 1\r\n";
  // The expected Content-Length follows the body alone: 1054 with the script, and also when two
  // workers submit the same ADD, which is applied once; 1000 when the ADD goes into the headers;
  // 990 after a DELETE of ten bytes.
  const Case cases[] = {
      {"Content-Length 0 with a type", 0, -1, {zeroTyped}, nullptr, nullptr, zeroTyped},
      {"item 21 at 1000 and 1000 bytes", 1000, 1000, {full.substr(0, 400), full.substr(400)}, RdAddScript, nullptr,
       withScript},
      {"two workers submitting the same ADD", 1000, -1, {full}, RdAddScript, RdAddScript, withScript},
      {"an ADD in the headers leaves the body length", 1000, -1, {full},
       [&](CDLLContext& r) {
         // This position lies between the status line and Content-Type, outside the body, so the
         // added 13 bytes must not be counted in Content-Length.
         RdSubmit(r, {{CBufferInstruction::INSTRUCTION_ADD, RdPointers(r).m_pszHeadersBegin, header}});
       },
       nullptr, RdInsert(full, "Content-Type", header)},
      {"a DELETE in the body shortens it", 1000, -1, {full},
       [&](CDLLContext& r) {
         // Six bytes past this pointer lies within the run of 'm's. Which ten of them go makes no
         // difference to the text, so the expectation simply drops the first ten.
         RdSubmit(r, {{CBufferInstruction::INSTRUCTION_DELETE, RdPointers(r).m_pszBodyBegin + 6, "", 10}});
       },
       nullptr, RdReplace(RdHeaders(990) + page, std::string(10, 'm'), "")},
      {"an ADD at the very end and a DELETE reaching it", 1000, -1, {full},
       [&](CDLLContext& r) {
         // The DELETE covers "</html>" and stops exactly at the end, and the ADD sits at offset 0,
         // just behind the last byte. Both are the outermost positions allowed. Seven bytes go and
         // seven come, so the length stays 1000.
         RdSubmit(r, {{CBufferInstruction::INSTRUCTION_DELETE, RdFromEnd(r, -7), "", 7},
                      {CBufferInstruction::INSTRUCTION_ADD, RdFromEnd(r, 0), "</HTML>"}});
       },
       nullptr, full.substr(0, full.size() - 7) + "</HTML>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limit(c.limit);
    NewRequest(false, c.expected);
    g_rdAction[1] = c.worker1;
    g_rdAction[2] = c.worker2;
    g_rdCalls.clear();
    // All blocks but the last are expected empty. A case needs at least one block, or the unsigned
    // count would wrap.
    std::vector<std::string> out(c.blocks.size() - 1, "");
    out.push_back(c.out);
    EXPECT_EQ(Send(c.blocks), out);
    EXPECT_EQ(g_rdCalls, kRdAlice);
  }
}

TEST_F(RawDataTest, InstructionsOutsideTheBufferAreRefusedWithAnEvent) {
  const std::string page = RdPage(400);
  const std::string full = RdHeaders(400) + page;
  struct Case {
    const char* name;
    // A function and not a ready list, because the positions depend on the buffer's address and
    // length, known only while the worker runs.
    std::function<std::vector<RdInstruction>(CDLLContext&)> instructions;
    const char* event;
  };
  // Only the start of the event text; details follow it and are not compared.
  const char* const kOutside = "SendRawData BuildBlock got an boundary condition failure for ";
  // The boundaries tested are off by little: an ADD one byte behind the end, a DELETE starting one
  // byte before the buffer, and a DELETE of 5 from two bytes before the end, three of which lie
  // outside.
  const Case cases[] = {
      {"an ADD past the end", [](CDLLContext& r) { return std::vector<RdInstruction>{{0, RdFromEnd(r, 1), "x"}}; },
       kOutside},
      {"a DELETE before the start",
       [](CDLLContext& r) {
         // The length is unsigned, so it is cast to a signed type before the minus; negating it
         // first would give a huge positive offset.
         return std::vector<RdInstruction>{{1, RdFromEnd(r, -static_cast<std::ptrdiff_t>(RdOutbound(r).m_dwBigBufferLength) - 1), "", 1}};
       },
       kOutside},
      {"a DELETE running past the end",
       [](CDLLContext& r) { return std::vector<RdInstruction>{{1, RdFromEnd(r, -2), "", 5}}; }, kOutside},
      {"a DELETE from inside a deleted range past the end",
       [](CDLLContext& r) {
         // Taken alone, each range stays within the buffer: end-10 to end-2, and end-5 to end. The
         // second starts inside the first, and the pair is refused with an event of its own.
         return std::vector<RdInstruction>{{1, RdFromEnd(r, -10), "", 8}, {1, RdFromEnd(r, -5), "", 5}};
       },
       "SendRawData BuildBlock exceeded pointer boundary CMD_DELETE"},
  };
  for (const bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? " (chunked)" : ""));
      // A new sink for each case, so the first record below belongs to this case.
      platform::eventlog::ScopedRecordingSink events;
      NewRequest(chunked, chunked ? 0 : 400);
      // The submission itself is answered with 0. The refusal comes when the answer is built, and
      // shows as an event and an unchanged body.
      g_rdAction[1] = [&](CDLLContext& r) { EXPECT_EQ(RdSubmit(r, c.instructions(r)), 0u); };
      const std::vector<std::string> blocks =
          chunked ? std::vector<std::string>{kRdChunkedHeaders + RdChunk(page) + "0\r\n\r\n"} : std::vector<std::string>{full};
      // Refused: the response as it came; un-chunked, it still gets its framing.
      const std::string expected = chunked ? "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nContent-Type: text/html\r\n\r\n" + page : full;
      EXPECT_EQ(Send(blocks), (std::vector<std::string>{expected}));
      const auto records = events->Records();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
      ASSERT_FALSE(records[0].strings.empty());
      // rfind with position 0 tries the match at the start only, so this is a prefix test.
      EXPECT_EQ(records[0].strings[0].rfind(c.event, 0), 0u) << records[0].strings[0];
    }
  }
}

TEST_F(RawDataTest, AnOwaPageNoWorkerWantsIsReleasedAndTheRequestIgnored) {
  // The page names itself in a comment at its very start, so the first 300-byte block already
  // shows which page it is.
  const std::string page = RdPage(600, "<!-- OwaPage = Compose -->\r\n");
  const std::string full = RdHeaders(600) + page;
  CFilterContext& context = NewRequest(false, 600);
  // Makes the page named in the response count when choosing workers.
  context.m_bPageConditions = true;
  for (DWORD id : {1u, 2u}) {
    CSubscriptionMatch* match = tervalis::SwListAppend(context.m_SubscriptionMatches);
    match->m_dwSWID = id;
    match->m_strPAGE.Assign("Read");
    match->m_strSUBPAGE.Assign("Body");
    // The subscriptions stand as matched already, so what rules them out is the page: they want
    // "Read" and the response says "Compose".
    match->m_bMatched = true;
  }
  g_rdAction[1] = RdAddScript;
  // The first block goes out at once and not after the whole page, since its comment is enough to
  // decide.
  EXPECT_EQ(Send({full.substr(0, 300), full.substr(300)}), (std::vector<std::string>{full.substr(0, 300), full.substr(300)}));
  EXPECT_TRUE(g_rdCalls.empty());
  // The request is marked as ignored, so the blocks that follow pass without another look at the
  // page.
  EXPECT_TRUE(Context()->m_bIgnore);
}

TEST_F(RawDataTest, AnOwaPageAWorkerWantsReachesIt) {
  const std::string page = RdPage(600, "<!-- OwaPage = Read -->\r\n<!-- OwaSubPage = Body -->\r\n");
  const std::string full = RdHeaders(600) + page;
  CFilterContext& context = NewRequest(false, 600);
  context.m_bPageConditions = true;
  CSubscriptionMatch* match = tervalis::SwListAppend(context.m_SubscriptionMatches);
  match->m_dwSWID = 1;
  // Written in lower case against "Read" in the response: page names are compared without regard
  // to case.
  match->m_strPAGE.Assign("read");
  match->m_strSUBPAGE.Assign("Body");
  match->m_bMatched = true;
  match = tervalis::SwListAppend(context.m_SubscriptionMatches);
  match->m_dwSWID = 2;
  // Worker 2 wants another page, so it is left out while worker 1 runs. The choice is made per
  // worker, not for the request as a whole.
  match->m_strPAGE.Assign("Compose");
  match->m_bMatched = true;
  g_rdAction[1] = RdAddScript;
  EXPECT_EQ(Send({full}), (std::vector<std::string>{RdInsert(RdHeaders(600 + kRdScript.size()) + page, "</head>", kRdScript)}));
  EXPECT_EQ(g_rdCalls, (std::vector<std::string>{"1:alice"}));
}

TEST_F(RawDataTest, AWorkersReplacementBufferGoesOutInsteadOfTheResponse) {
  const std::string full = RdHeaders(200) + RdPage(200);
  NewRequest(false, 200);
  g_rdAction[1] = [](CDLLContext& r) {
    // The status, the pointer and the length belong together: the status says that the other two
    // are to be used.
    r.m_dwStatus = REPLACE_BUFFER;
    r.m_pReplacement = reinterpret_cast<BYTE*>(g_rdReplacement);
    // Minus one for the terminating zero, leaving the 9 bytes of "replaced!".
    r.m_cbReplacement = sizeof(g_rdReplacement) - 1;
  };
  // Would add the script if it were called. The replacement by worker 1 ends the round, so worker
  // 2 never runs.
  g_rdAction[2] = RdAddScript;
  // The replacement stands for the whole answer: the original head goes as well, and no new one is
  // put in front.
  EXPECT_EQ(Send({full.substr(0, 100), full.substr(100)}), (std::vector<std::string>{"", "replaced!"}));
  EXPECT_EQ(g_rdCalls, (std::vector<std::string>{"1:alice"}));
  EXPECT_EQ(Send({"later"}), (std::vector<std::string>{"later"}));
}

TEST_F(RawDataTest, WithoutTheUsersTokenNoWorkerRunsAndTheResponseGoesOutAsItCame) {
  const std::string full = RdHeaders(200) + RdPage(200);
  // No user to impersonate. The answer is still withheld until it is complete, and then leaves as
  // it came instead of being run through workers under another identity.
  NewRequest(false, 200, /*token=*/false);
  g_rdAction[1] = RdAddScript;
  EXPECT_EQ(Send({full.substr(0, 100), full.substr(100)}), (std::vector<std::string>{"", full}));
  EXPECT_TRUE(g_rdCalls.empty());
}

// Heads whose framing lines are not where a plain search finds them, and heads that arrive in
// pieces: the rebuilt answer carries exactly one Content-Length line, equal to its body, in
// place of the real one, every other line as it came, and no byte of the answer after it.
TEST_F(RawDataTest, TheRebuildFramesTheAnswerByItsWholeHeaderLines) {
  const std::string page = RdPage(300);
  // 100 and 200 bytes, for the cases that send the page as two chunks.
  const std::string cut1 = page.substr(0, 100), cut2 = page.substr(100);
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // What the worker's script makes of the page, and its length line.
  const std::string body = RdInsert(page, "</head>", kRdScript);
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // For heads without a Content-Length of their own: the new line goes directly behind the status
  // line, in place of no other.
  const std::string rebuilt = status + length + "Content-Type: text/html\r\n\r\n" + body;
  const std::string viewer = "X-Viewer: 1\r\n";
  // Changes the head only, so a body of 0 bytes must keep "Content-Length: 0".
  const RdAction addHeader = [&](CDLLContext& r) {
    EXPECT_EQ(RdSubmit(r, {{CBufferInstruction::INSTRUCTION_ADD, RdPointers(r).m_pszHeadersBegin, viewer}}), 0u);
  };
  struct Case {
    const char* name;
    bool chunked;
    DWORD expected;  // the Content-Length send-response saw
    std::vector<std::string> blocks;
    std::vector<std::string> out;
    RdAction worker;
  };
  // An existing Content-Length line is replaced where it stands, even in a chunked head, while
  // text such as "a=Content-Length: 5" inside a value stays. Empty `out` entries are withheld
  // blocks: a trailer cut between "\r" and "\n" keeps the answer open until the last "\n", and a
  // head ending in "Content-Length: 0" must wait, as more digits could follow.
  const Case cases[] = {
      {"a cookie value naming Content-Length", false, 300,
       {status + "Set-Cookie: a=Content-Length: 5\r\nContent-Length: 300\r\n\r\n" + page},
       {status + "Set-Cookie: a=Content-Length: 5\r\n" + length + "\r\n" + body}, RdAddScript},
      {"a longer name ending in Content-Length on a chunked answer", true, 0,
       {status + "X-Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n" + RdChunk(cut1) + RdChunk(cut2) +
        "0\r\n\r\n"},
       {status + length + "X-Content-Length: 9\r\n\r\n" + body}, RdAddScript},
      {"a header value naming Transfer-Encoding: chunked", true, 0,
       {status + "X-Note: Transfer-Encoding: chunked\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" +
        RdChunk(page) + "0\r\n\r\n"},
       {status + length + "X-Note: Transfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n" + body}, RdAddScript},
      {"names in any case, the framing lines last", true, 0,
       {status + "Content-Type: text/html\r\ncontent-length: 7\r\ntransfer-encoding:  CHUNKED\r\n\r\n" + RdChunk(page) +
        "0\r\n\r\n"},
       {status + "Content-Type: text/html\r\n" + length + "\r\n" + body}, RdAddScript},
      {"the last empty line of a chunked answer with a trailer in a later block", true, 0,
       {kRdChunkedHeaders + RdChunk(cut1), RdChunk(cut2) + "0\r\nX-Trailer: t\r\n", "\r\n"}, {"", "", rebuilt},
       RdAddScript},
      {"a trailer line cut at its line break", true, 0,
       {kRdChunkedHeaders + RdChunk(page) + "0\r\nX-Trailer: t\r", "\n\r", "\n"}, {"", "", rebuilt}, RdAddScript},
      // Send response's look at the headers and the head the backend sent disagree: the head
      // frames the body.
      {"chunks seen at send response, a Content-Length in the head", true, 0,
       {status + "Content-Type: text/html\r\nContent-Length: 300\r\n\r\n" + page},
       {status + "Content-Type: text/html\r\n" + length + "\r\n" + body}, RdAddScript},
      {"no chunks seen at send response, a chunked head", false, 0,
       {kRdChunkedHeaders + RdChunk(cut1), RdChunk(cut2) + "0\r\n\r\n"}, {"", rebuilt}, RdAddScript},
      {"a partial head showing Content-Length: 0", false, 0,
       {status + "Content-Type: text/html\r\nContent-Length: 0", "\r\n\r\n"},
       {"", status + viewer + "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n"}, addHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRequest(c.chunked, c.expected);
    g_rdAction[1] = c.worker;
    g_rdCalls.clear();
    EXPECT_EQ(Send(c.blocks), c.out);
    // Both workers run in every case, so finding the end in an odd place must not cost either its
    // call.
    EXPECT_EQ(g_rdCalls, kRdAlice);
    // Nothing of the answer is left to follow it.
    EXPECT_EQ(Send({"HTTP/1.1 200 OK\r\n"}), (std::vector<std::string>{"HTTP/1.1 200 OK\r\n"}));
  }
}

// The raw-data step's own time for an answer of one-byte chunks, each its own block, beside the
// same bytes sent with a Content-Length in as many blocks, for scripts/bench-filter.sh (disabled
// in the test run; no timed assertion). Milliseconds, the best of three runs (of one, when it takes
// seconds).
class RawDataStepBench : public RawDataTest {};

// GoogleTest skips names starting with DISABLED_ unless told to run them too.
TEST_F(RawDataStepBench, DISABLED_OneByteChunksBesideAContentLength) {
  std::printf("%-8s %14s %18s %8s\n", "chunks", "chunked_ms", "content_length_ms", "x");
  const std::string chunk = "1\r\nx\r\n", last = "0\r\n\r\n";
  // The second count is four times the first. A cost that grows with the square of the count would
  // show as about sixteen times the time, not four.
  for (const std::size_t chunks : {std::size_t{40000}, std::size_t{160000}}) {
    // Both variants send these same bytes. Under a Content-Length the chunk framing is ordinary
    // body text, so 40000 chunks make a body of 240005 bytes.
    const std::string body = [&] {
      std::string text;
      for (std::size_t i = 0; i < chunks; ++i) text += chunk;
      return text + last;
    }();
    // Index 0 is the chunked variant, 1 the one with a Content-Length. The huge start values make
    // the first measurement the minimum.
    double best[2] = {1e18, 1e18};
    // A run that takes seconds is not repeated.
    for (int run = 0; run < 3 && (run == 0 || std::max(best[0], best[1]) < 5000); ++run) {
      for (const bool chunked : {true, false}) {
        NewRequest(chunked, chunked ? 0 : static_cast<DWORD>(body.size()));
        std::vector<std::string> blocks;
        blocks.push_back(chunked ? kRdChunkedHeaders : RdHeaders(body.size()));
        for (std::size_t i = 0; i < chunks; ++i) blocks.push_back(chunk);
        blocks.push_back(last);
        CSendRawDataNotification raw(&host_);
        // Counts what leaves in the blocks and not what goes through WriteClient. For 40000 chunks
        // that is a 67-byte head and 40000 bytes un-chunked, or a 68-byte head and 240005 bytes
        // with a Content-Length.
        std::size_t sent = 0;
        // The blocks and the step object are built before the clock starts, so their cost is not
        // measured.
        const auto start = std::chrono::steady_clock::now();
        for (std::string& block : blocks) {
          HTTP_FILTER_RAW_DATA data{block.data(), static_cast<DWORD>(block.size()), static_cast<DWORD>(block.size()), 0};
          raw.Notify(&pfc_, &data);
          sent += data.pvInData != nullptr ? data.cbInData : 0;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best[chunked ? 0 : 1] = std::min(best[chunked ? 0 : 1], ms);
        // The whole answer went out once, the chunked one un-chunked.
        ASSERT_EQ(sent, chunked ? RdHeaders(chunks).size() + chunks : RdHeaders(body.size()).size() + body.size());
      }
    }
    std::printf("%-8zu %14.1f %18.1f %8.2f (aim 3.00)\n", chunks, best[0], best[1], best[0] / best[1]);
  }
}

// A request the filter no longer handles (a worker answered it) whose "HTTP_URL" holds a
// pass-through fragment (item 6) ends at its next block: its context leaves the connection.
// Its blocks pass unchanged either way.
TEST_F(RawDataTest, AHandledRequestOfAPassThroughUrlEndsAtItsNextBlock) {
  struct Case {
    const char* what;
    // These strings compare without regard to case, so "/owa/ev.owa" is found in
    // "/OWA/EV.owa?ns=Notify".
    std::vector<ci_string> fragments;
    const char* url;
    // Whether the context is expected to leave the connection.
    bool released;
  };
  const Case cases[] = {
      {"no fragment configured", {}, "/owa/ev.owa?ns=Notify", false},
      {"a fragment the URL holds, in another case", {"/EWS/", "/owa/ev.owa"}, "/OWA/EV.owa?ns=Notify", true},
      {"no fragment the URL holds", {"/owa/ev.owa"}, "/owa/inbox/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->m_vecPassThroughUrls = c.fragments;
    CFilterContext& context = NewRequest(false, 5);
    ASSERT_TRUE(tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "HTTP_URL", c.url));
    // Marks the request as no longer handled. The URL fragment is looked at for such a request
    // when its next block comes.
    tervalis::FilterRequest::Of(&context)->AnsweredByWorker();
    g_rdCalls.clear();
    EXPECT_EQ(Send({"HTTP/1.1 200 OK\r\n", "more"}), (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "more"}));
    EXPECT_TRUE(g_rdCalls.empty());
    if (c.released) {
      // The reference `context` must not be used on this path, since its request has ended; only
      // the connection is asked.
      EXPECT_EQ(Context(), nullptr);
    } else {
      // An ASSERT, so that the records are not read through a context that has gone.
      ASSERT_EQ(Context(), &context);
      EXPECT_EQ(context.m_DLLContexts.Size(), 2u);
    }
  }
}

TEST_F(RawDataTest, AnEmptyBlockChangesNothing) {
  const std::string full = RdHeaders(200) + RdPage(200);
  NewRequest(false, 200);
  CSendRawDataNotification raw(&host_);
  // No data at all: a null pointer and length 0, sent before the first real block of the answer.
  HTTP_FILTER_RAW_DATA empty{nullptr, 0, 0, 0};
  EXPECT_EQ(raw.Notify(&pfc_, &empty), SF_STATUS_REQ_NEXT_NOTIFICATION);
  // Nothing was buffered and the request was not given up, so the real answer that follows is
  // still withheld and completed as usual.
  EXPECT_EQ(Context()->m_OutboundContext->m_dwBigBufferLength, 0u);
  EXPECT_FALSE(Context()->m_bIgnore);
  EXPECT_EQ(Send({full.substr(0, 100), full.substr(100)}), (std::vector<std::string>{"", full}));
}

// A criteria model whose parse waits until the test lets it go on.
class HeldCriteria : public CCriteriaSettings {
 public:
  // The promise is held by reference and must outlive the model. The release is a shared future,
  // so several models can wait for the same signal.
  HeldCriteria(std::promise<void>& parsing, std::shared_future<void> release)
      : parsing_(parsing), release_(std::move(release)) {}
  HRESULT Load(const std::string& path) override {
    // A promise can be fulfilled once; a second Load on the same promise would throw
    // std::future_error. The test therefore allows a single reload while this model is in use.
    parsing_.set_value();
    // Waits without a time limit, in the middle of the load and before any of the file is read.
    release_.wait();
    return CCriteriaSettings::Load(path);
  }

 private:
  std::promise<void>& parsing_;
  std::shared_future<void> release_;
};

TEST_F(RawDataTest, AnswersPassWhileACriteriaReloadIsInTheMiddleOfItsParse) {
  CHandleCriteriaSettings& handle = settings_->m_Handle;
  // Reloads looked for at every refresh (item 81 is 0).
  const std::string folder = settings_->m_strSettingsFolder;
  const auto criteria = std::filesystem::path(folder) / "ZBCriteria.xml";
  const std::string general = R"(<GENERALSETTINGS><ITEM ID="81" DESCR="d" VALUE="0"/></GENERALSETTINGS>)";
  dir_.Write("Tervalis/Settings/ZBCriteria.xml", "<SETTINGS>" + general + R"(<CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
  // Loaded once with criterion 1, so that the interval of 0 is in force and the file's date is
  // known before the file changes.
  ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(folder)));
  const auto date = std::filesystem::last_write_time(criteria);
  dir_.Write("Tervalis/Settings/ZBCriteria.xml", "<SETTINGS>" + general + R"(<CRITERIA ID="2" VALUE="c"/></SETTINGS>)");
  // The date is moved five minutes back, so it differs from the loaded one however coarse the file
  // system's times are. The reload has to notice a different date, not just a newer one.
  std::filesystem::last_write_time(criteria, date - std::chrono::minutes(5));

  std::promise<void> parsing;
  std::promise<void> release;
  // get_future may be called only once per promise. The shared future made from it can be copied
  // into each model the factory creates.
  handle.SetCriteriaModelFactory(
      [&, done = release.get_future().share()] { return std::make_shared<HeldCriteria>(parsing, done); });
  // Both results are written by the reload thread and read here only after join, which makes the
  // access orderly without a lock.
  bool changed = false;
  HRESULT reloaded = E_FAIL;
  std::thread reload([&] { reloaded = handle.Refresh(changed); });
  // Returns once the other thread is inside Load. From here until the release, the reload stays
  // half done.
  parsing.get_future().wait();

  // The reload is parsing: answers go through the raw-data step, buffered and rebuilt, and no
  // read of the settings waits for it.
  const std::uint64_t waitedBefore = handle.WaitedReads();
  const std::string page = RdPage(800);
  g_rdAction[1] = RdAddScript;
  for (int answer = 0; answer < 3; ++answer) {
    NewRequest(false, 800);
    const std::string full = RdHeaders(800) + page;
    EXPECT_EQ(Send({full.substr(0, 300), full.substr(300)}),
              (std::vector<std::string>{"", RdInsert(RdHeaders(800 + kRdScript.size()) + page, "</head>", kRdScript)}))
        << answer;
  }
  // Readers still get the old criteria: the new file becomes visible only once it has been parsed
  // in full.
  EXPECT_EQ(handle.WithCriteria([](const CCriteriaSettings& file) { return file.IdOrder(); }),
            (std::vector<std::int32_t>{1}));
  EXPECT_EQ(handle.WaitedReads(), waitedBefore);

  // Must come before join, which would otherwise wait forever for a thread that waits for this
  // signal.
  release.set_value();
  reload.join();
  // The shared settings keep the factory beyond this test, and the one above refers to a local
  // promise, so the ordinary factory goes back in once the thread has ended.
  handle.SetCriteriaModelFactory([] { return std::make_shared<CCriteriaSettings>(); });
  EXPECT_EQ(reloaded, S_OK);
  EXPECT_TRUE(changed);
  // After the join the parsed file has taken the old one's place, so the same read now gives
  // criterion 2.
  EXPECT_EQ(handle.WithCriteria([](const CCriteriaSettings& file) { return file.IdOrder(); }),
            (std::vector<std::int32_t>{2}));
}

}  // namespace

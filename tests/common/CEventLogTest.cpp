#include <gtest/gtest.h>

#include "common/CEventLog.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "platform/text/Base64.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"

namespace {

using platform::eventlog::ScopedRecordingSink;

class CEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::security::SetProcessToken(nullptr); }
  ScopedRecordingSink sink_;
};

TEST_F(CEventLogTest, RegisterOnceUnderTheGivenOrDefaultName) {
  CEventLog log;
  EXPECT_EQ(log.Report(4, 0, EVENT_ID_MESSAGE, 0, nullptr, "x", static_cast<const char*>(nullptr)),
            ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(sink_->Records().empty());
  ASSERT_TRUE(log.Register(nullptr));
  EXPECT_FALSE(log.Register("Other"));
  EXPECT_EQ(log.Report(4, 0, EVENT_ID_MESSAGE, 0, nullptr, "x", static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(sink_->Records().at(0).source, "Zorbane Quodeck");
  EXPECT_TRUE(log.Deregister());
  EXPECT_FALSE(log.Deregister());
  ASSERT_TRUE(log.Register("Tervalis"));
  log.Report(4, 0, 1, 0, nullptr, static_cast<const char*>(nullptr));
  EXPECT_EQ(sink_->Records().at(1).source, "Tervalis");
}

TEST_F(CEventLogTest, EightStringsAreStoredWithSixAndTypesAreMapped) {
  CEventLog log;
  ASSERT_TRUE(log.Register(nullptr));
  const unsigned char raw[] = {1, 2, 3};
  EXPECT_EQ(log.Report(1, 7, 0xE0000079, 3, raw, "1", "2", "3", "4", "5", "6", "7", "8",
                       static_cast<const char*>(nullptr)),
            0u);
  log.Report(3, 0, EVENT_ID_MESSAGE, 0, nullptr, "info", static_cast<const char*>(nullptr));
  log.Report(2, 0, EVENT_ID_MESSAGE, 0, nullptr, "warn", static_cast<const char*>(nullptr));
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].category, 7);
  EXPECT_EQ(records[0].eventId, 0xE0000079u);
  EXPECT_EQ(records[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(records[1].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[2].type, EVENTLOG_WARNING_TYPE);
}

TEST_F(CEventLogTest, WritesAsTheProcessAndPutsTheUsersTokenBackEvenWhenTheWriteFails) {
  platform::security::TokenInfo alice;
  alice.user = "alice";
  alice.domain = "QUODECK";
  platform::security::Sid::Parse("S-1-5-21-1-2-3-1104", alice.userSid);
  HANDLE token = platform::security::CreateToken(alice);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  auto before = platform::security::CurrentThreadToken();

  CEventLog log;
  ASSERT_TRUE(log.Register(nullptr));
  EXPECT_EQ(log.Report(4, 0, EVENT_ID_MESSAGE, 0, nullptr, "as process", static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(platform::security::CurrentThreadToken(), before);

  sink_->FailNext(ERROR_DISK_FULL);
  EXPECT_EQ(log.Report(4, 0, EVENT_ID_MESSAGE, 0, nullptr, "lost", static_cast<const char*>(nullptr)),
            ERROR_DISK_FULL);
  EXPECT_EQ(platform::security::CurrentThreadToken(), before);

  ASSERT_EQ(sink_->Records().size(), 1u);
  EXPECT_EQ(sink_->Records()[0].account, "NT AUTHORITY\\NETWORK SERVICE");
  RevertToSelf();
  CloseHandle(token);

  // A thread that is not impersonating stays so.
  EXPECT_EQ(log.Report(4, 0, EVENT_ID_MESSAGE, 0, nullptr, "plain", static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
}

TEST_F(CEventLogTest, SystemErrorEvents) {
  CEventLog log;
  ASSERT_TRUE(log.Register(nullptr));
  log.ReportSystemError("Open failed", 5);
  log.ReportSystemError("Odd failure", 0x1234ABCD);
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].eventId, EVENT_ID_SYSTEM_ERROR);
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"Open failed", "Access is denied.", "0x00000005"}));
  EXPECT_EQ(records[1].strings, (std::vector<std::string>{"Odd failure", "Unknown system error (0x1234ABCD)"}));
}

// The event source masks every text it writes, whichever writer made it: its own Report and
// ReportSystemError, and the installed writer that LogPrintEvent and the libraries' event texts
// use. The quoted prose stays; only the secrets go.
CEventLog* g_writerLog = nullptr;
DWORD WriteThroughTheSource(WORD type, const char* text) {
  return g_writerLog->Report(type, 0, EVENT_ID_MESSAGE, 0, nullptr, text, static_cast<const char*>(nullptr));
}

TEST_F(CEventLogTest, EveryTextIsWrittenMaskedWhicheverWriterMadeIt) {
  CEventLog log;
  ASSERT_TRUE(log.Register(nullptr));
  g_writerLog = &log;
  quodeck::InstallEventWriter(&WriteThroughTheSource);
  const std::string busy = platform::text::EncodeBase64("http://h/busy1.txt?sessionid=S1&password=MKB01");
  const std::string request = "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&URL=" + busy;
  log.Report(EVENTLOG_WARNING_TYPE, 0, EVENT_ID_MESSAGE, 0, nullptr,
             (" Your share of the Fast Queue is full " + request).c_str(), "szSdfhbsd=K3y&UrlCanary=T0k",
             static_cast<const char*>(nullptr));
  log.ReportSystemError("Quodeck failed to impersonate http://alice:MKA31@127.0.0.10:18069/a/a31.txt", 5);
  quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Failed to load %s", request.c_str());
  quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "q={\"canary\":\"CANA17\"}");
  LogPrintEvent(5, EVENTLOG_ERROR_TYPE, "Cannot load file:\\\\s\\d\\a;sessionid=S2.qdp");
  quodeck::InstallEventWriter(nullptr);
  g_writerLog = nullptr;

  std::vector<std::vector<std::string>> written;
  for (const auto& record : sink_->Records()) written.push_back(record.strings);
  EXPECT_EQ(written, (std::vector<std::vector<std::string>>{
                         {" Your share of the Fast Queue is full /X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&URL=*****",
                          "szSdfhbsd=*****&UrlCanary=*****"},
                         {"Quodeck failed to impersonate http://alice:*****@127.0.0.10:18069/a/a31.txt",
                          "Access is denied.", "0x00000005"},
                         {"Failed to load /X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&URL=*****"},
                         {"q={\"canary\":*****}"},
                         {"Cannot load file:\\\\s\\d\\a;sessionid=*****   Access is denied."},
                     }));
}

}  // namespace

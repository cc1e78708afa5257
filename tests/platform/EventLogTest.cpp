#include <gtest/gtest.h>

#include "platform/eventlog/EventLog.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

using platform::eventlog::EventRecord;
using platform::eventlog::ScopedRecordingSink;

// Drives the Windows event log calls and reads back what reached the ScopedRecordingSink, which
// must exist before the first report. A handle from RegisterEventSourceA serves ReportEventA until
// DeregisterEventSource ends it, and each successful report adds one EventRecord. The record's
// account depends on the token in force while ReportEventA runs: the process token, or the
// impersonated user's. The last test needs neither sink nor handle: it fills a record by hand and
// checks the text that SyslogSink::FormatLine makes of it.
TEST(EventLog, RecordCarriesSourceIdStringsDataAndWriter) {
  ScopedRecordingSink sink;
  platform::security::SetProcessToken(nullptr);
  HANDLE source = RegisterEventSourceA(nullptr, "Zorbane Quodeck");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"first", nullptr, "third"};
  const unsigned char data[] = {0xDE, 0xAD};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 3, 0xE0000073, nullptr, 3, 2, strings, data));
  ASSERT_EQ(sink->Records().size(), 1u);
  const EventRecord record = sink->Records()[0];
  EXPECT_EQ(record.source, "Zorbane Quodeck");
  EXPECT_EQ(record.eventId, 0xE0000073u);
  EXPECT_EQ(record.type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(record.category, 3);
  EXPECT_EQ(record.strings, (std::vector<std::string>{"first", "", "third"}));
  EXPECT_EQ(record.data, (std::vector<std::uint8_t>{0xDE, 0xAD}));
  EXPECT_EQ(record.account, "NT AUTHORITY\\NETWORK SERVICE");
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST(EventLog, WriterIsTheImpersonatedUserWhenTheCallerDoesNotRevert) {
  ScopedRecordingSink sink;
  platform::security::TokenInfo info;
  info.user = "alice";
  info.domain = "QUODECK";
  platform::security::Sid::Parse("S-1-5-21-1-2-3-1104", info.userSid);
  HANDLE token = platform::security::CreateToken(info);
  HANDLE source = RegisterEventSourceA(nullptr, "Test");
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  // The report runs between ImpersonateLoggedOnUser and RevertToSelf, so the account has to be
  // taken during the call; read after the revert, it would no longer be alice's.
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  RevertToSelf();
  EXPECT_EQ(sink->Records().at(0).account, "QUODECK\\alice");
  DeregisterEventSource(source);
  CloseHandle(token);
}

TEST(EventLog, FailuresAndBadArguments) {
  ScopedRecordingSink sink;
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceA("otherhost", "Src"), nullptr);
  HANDLE source = RegisterEventSourceA(nullptr, "Src");
  // The failure applies to one report: the first gives ERROR_DISK_FULL and leaves no record, the
  // same call repeated succeeds, hence one record in the end.
  sink->FailNext(ERROR_DISK_FULL);
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(sink->Records().size(), 1u);
  DeregisterEventSource(source);
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(source));
}

TEST(EventLog, SyslogLineIsOneLineWithSourceAndId) {
  EventRecord record;
  record.source = "Zorbane Quodeck";
  record.eventId = 0x60000074;
  record.category = 0;
  record.account = "NT AUTHORITY\\NETWORK SERVICE";
  record.strings = {"line one\r\nline two", "b"};
  record.data = {0x01, 0xAB};
  // CR and LF each become one space, so "\r\n" leaves two.
  EXPECT_EQ(platform::eventlog::SyslogSink::FormatLine(record),
            "Zorbane Quodeck[0x60000074] cat 0 by NT AUTHORITY\\NETWORK SERVICE: line one  line two | b [data 01AB]");
}

}  // namespace

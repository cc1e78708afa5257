// The host's own events: whatever a request or a filter put into their texts (an address's
// secret parameters, a secret in what a filter threw), the event holds it masked, and the rest of
// the text as it came.
#include <gtest/gtest.h>

#include <string>

#include "host/isapi/FilterModule.h"
#include "host/isapi/HostEvent.h"
#include "platform/eventlog/EventLog.h"

namespace {

TEST(HostEvent, TheHostsEventsHoldNoSecret) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"the answer (status 200) to GET /owa/;UrlCanary=T1/x carried 3 bytes past what its head frames",
       "the answer (status 200) to GET /owa/;UrlCanary=*****/x carried 3 bytes past what its head frames"},
      {"filter Tervalis.so threw at SEND_RESPONSE: bad address http://alice:pw@h/x?token=T2",
       "filter Tervalis.so threw at SEND_RESPONSE: bad address http://alice:*****@h/x?token=*****"},
      {"filter F.so threw at PREPROC_HEADERS: Cookie: sessionid=S3",
       "filter F.so threw at PREPROC_HEADERS: Cookie: sessionid=*****"},
      {"filter F.so threw at END_OF_REQUEST: out of memory", "filter F.so threw at END_OF_REQUEST: out of memory"},
  };
  for (const Case& c : cases) {
    platform::eventlog::ScopedRecordingSink events;
    host::isapi::WriteHostEvent(EVENTLOG_WARNING_TYPE, 2, c.text);
    host::isapi::ReportFilterFailure(c.text);
    const auto records = events->Records();
    ASSERT_EQ(records.size(), 2u) << c.text;
    for (const auto& record : records) {
      EXPECT_EQ(record.source, "isapi-host");
      ASSERT_EQ(record.strings.size(), 1u);
      EXPECT_EQ(record.strings[0], c.written);
    }
    EXPECT_EQ(records[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
  }
}

}  // namespace

// The formatted event writers' one step (common/EventWriter.h): the text each writer gets, what
// an empty text writes, and the status handed back.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "common/EventWriter.h"
#include "platform/win32/Errors.h"

namespace {

std::vector<std::pair<WORD, std::string>> g_eventsWritten;

DWORD RecordingEventWriter(WORD eventType, const char* text) {
  g_eventsWritten.emplace_back(eventType, text);
  return ERROR_ACCESS_DENIED;  // a status of the writer's own, handed back as it is
}

DWORD FormatEvent(WORD eventType, const char* format, ...) __attribute__((format(printf, 2, 3)));
DWORD FormatEvent(WORD eventType, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const DWORD result = quodeck::WriteEventFormatV(&RecordingEventWriter, eventType, format, args);
  va_end(args);
  return result;
}

TEST(EventWriterTest, AFormattedEventIsCutAndAnEmptyOneIsNotWritten) {
  const std::string longText(3000, 'z');
  struct Case {
    std::string text;  // formatted through "%s"
    DWORD result;
    std::vector<std::pair<WORD, std::string>> written;
  } cases[] = {
      {"cache 7", ERROR_ACCESS_DENIED, {{EVENTLOG_WARNING_TYPE, "cache 7"}}},
      {"", 0, {}},
      {longText, ERROR_ACCESS_DENIED, {{EVENTLOG_WARNING_TYPE, std::string(2047, 'z')}}},
  };
  for (const Case& c : cases) {
    g_eventsWritten.clear();
    EXPECT_EQ(FormatEvent(EVENTLOG_WARNING_TYPE, "%s", c.text.c_str()), c.result) << c.text.size();
    EXPECT_EQ(g_eventsWritten, c.written) << c.text.size();
  }
  g_eventsWritten.clear();
  EXPECT_EQ(FormatEvent(EVENTLOG_ERROR_TYPE, "n=%d", 5), ERROR_ACCESS_DENIED);
  EXPECT_EQ(g_eventsWritten, (std::vector<std::pair<WORD, std::string>>{{EVENTLOG_ERROR_TYPE, "n=5"}}));
}

}  // namespace

// Captures the diagnostic trace for a test: while a LogCapture lives, LogPrint and
// LogPrintError write (mode LOG_MODE_STORE) into it instead of the current sink, and
// LogPrintFile's file sink is captured too. The previous sink, file sink and mode come back
// when it goes. One capture at a time per process; the capture is thread-safe.
//
// Events are captured only after CaptureEvents(), which installs the capture as the event
// writer (quodeck::InstallEventWriter, common/EventWriter.h): every text of LogPrintEvent and
// quodeck::WriteEventText. The previous event writer comes back when the capture goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Log.h"

namespace quodeck::test {

struct CapturedEvent {
  WORD type = 0;  // 1 error, 2 warning, 4 information
  std::string text;
  bool operator==(const CapturedEvent&) const = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // From now on, events are captured too (see above).
  void CaptureEvents();

  std::vector<std::string> Lines() const;      // texts of LogPrint / LogPrintError
  std::vector<std::string> FileLines() const;  // texts of LogPrintFile
  std::vector<CapturedEvent> Events() const;   // after CaptureEvents(), in order
  // Lines(), forgotten by the capture as they are returned.
  std::vector<std::string> TakeLines();
  // The texts of Lines(), each followed by '\n': one text to search or to print on failure.
  std::string Text() const;
  // True when some captured text (lines, file lines, events) contains `fragment`.
  bool Contains(const std::string& fragment) const;
  void Clear();

 private:
  LogSink previousSink_;
  LogSink previousFileSink_;
  LogEventCallback previousEventCallback_;
  std::int32_t previousMode_;
  bool capturingEvents_ = false;
};

}  // namespace quodeck::test

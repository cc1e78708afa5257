// Captures the diagnostic trace for a test: while a LogCapture lives, LogPrint and
// LogPrintError write (mode LOG_MODE_STORE) into it instead of the current sink, and
// LogPrintFile's file sink is captured too. The previous sink, file sink and mode come back
// when it goes. One capture at a time per process; the capture is thread-safe.
//
// Events are captured only after CaptureEvents(): the texts written through the installed
// event writer (common/EventWriter.h) and through the log record's event callback
// (LogPrintEvent). When the capture goes, the record's previous event callback comes back and
// the event writer is uninstalled (tests run without one; a deliverable installs its own).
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

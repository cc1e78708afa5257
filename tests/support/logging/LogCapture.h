// Captures the diagnostic trace for a test: while a LogCapture lives, LogPrint and
// LogPrintError write (mode LOG_MODE_STORE) into it instead of the current sink, and
// LogPrintFile's file sink is captured too. The previous sink, file sink and mode come back
// when it goes. One capture at a time per process.
#pragma once

#include <string>
#include <vector>

#include "common/Log.h"

namespace quodeck::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;      // texts of LogPrint / LogPrintError
  std::vector<std::string> FileLines() const;  // texts of LogPrintFile
  // True when some captured text (either kind) contains `fragment`.
  bool Contains(const std::string& fragment) const;
  void Clear();

 private:
  LogSink previousSink_;
  LogSink previousFileSink_;
  std::int32_t previousMode_;
};

}  // namespace quodeck::test

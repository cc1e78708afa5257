/*
 * Passes plain or printf-style event texts to a writer callback, which is either the one stored in
 * LogControl or one given by the caller.
 */
#include "common/EventWriter.h"

#include <cstdarg>
#include <string>

#include "common/Format.h"
#include "common/LogControl.h"

namespace quodeck {

void InstallEventWriter(LogEventCallback writer) { LogControl.eventCallback.store(writer); }

void WriteEventText(WORD eventType, const char* text) {
  // Loaded once, so the null check and the call use the same writer even if another thread
  // installs a different one in between.
  LogEventCallback writer = LogControl.eventCallback.load();
  if (writer != nullptr && text != nullptr) writer(eventType, text);
}

void WriteEventFormat(WORD eventType, const char* format, ...) {
  LogEventCallback writer = LogControl.eventCallback.load();
  if (writer == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(2047, format, args);
  va_end(args);
  writer(eventType, text.c_str());
}

DWORD WriteEventFormatV(LogEventCallback writer, WORD eventType, const char* format, va_list args) noexcept {
  try {
    const std::string text = FormatV(2047, format, args);
    if (text.empty()) return 0;
    // The call is inside the try, so an exception thrown by the writer also gives 0.
    return writer(eventType, text.c_str());
  } catch (...) {
    return 0;
  }
}

}  // namespace quodeck

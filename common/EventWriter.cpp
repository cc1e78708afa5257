#include "common/EventWriter.h"

#include <cstdarg>
#include <cstdio>

#include "common/LogControl.h"

namespace quodeck {

void InstallEventWriter(LogEventCallback writer) { LogControl.eventCallback.store(writer); }

void WriteEventText(WORD eventType, const char* text) {
  LogEventCallback writer = LogControl.eventCallback.load();
  if (writer != nullptr && text != nullptr) writer(eventType, text);
}

void WriteEventFormat(WORD eventType, const char* format, ...) {
  LogEventCallback writer = LogControl.eventCallback.load();
  if (writer == nullptr || format == nullptr) return;
  char buffer[2049] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, 2048, format, args);
  va_end(args);
  writer(eventType, buffer);
}

}  // namespace quodeck

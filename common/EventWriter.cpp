#include "common/EventWriter.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "common/Format.h"

namespace quodeck {
namespace {
std::atomic<EventTextWriter> g_writer{nullptr};
}

void InstallEventWriter(EventTextWriter writer) { g_writer.store(writer); }

void WriteEventText(WORD eventType, const char* text) {
  EventTextWriter writer = g_writer.load();
  if (writer != nullptr && text != nullptr) writer(eventType, text);
}

void WriteEventFormat(WORD eventType, const char* format, ...) {
  EventTextWriter writer = g_writer.load();
  if (writer == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(2047, format, args);
  va_end(args);
  writer(eventType, text.c_str());
}

}  // namespace quodeck

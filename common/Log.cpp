// First cut of the trace calls: formatting and the current sink. The log control record,
// the timing blocks and the real sinks complete this file.
#include "common/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win32/ErrorText.h"

namespace {
std::atomic<LogSink> g_sink{nullptr};
std::atomic<LogSink> g_fileSink{nullptr};
}  // namespace

void SetLogCallback(LogSink sink) { g_sink.store(sink); }

void LogPrint(const char* format, ...) {
  LogSink sink = g_sink.load();
  if (sink == nullptr || format == nullptr) return;
  char buffer[4097] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, 4096, format, args);
  va_end(args);
  sink(buffer);
}

void FormatSystemMessage(DWORD code, char* buffer) {
  std::string text;
  platform::win32::FormatMessageText(code, text);
  std::snprintf(buffer, 511, "%s", text.c_str());
  for (char* p = buffer; *p; ++p) {
    if (*p == '\n' || *p == '\r') *p = ' ';
  }
}

bool GetSystemMessageText(DWORD code, std::string& text) {
  if (!platform::win32::FormatMessageText(code, text)) return false;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (text.size() > 1 && text.back() == ' ') text.pop_back();
  return true;
}

void LogPrintError(DWORD code, const char* format, ...) {
  LogSink sink = g_sink.load();
  if (sink == nullptr || format == nullptr) return;
  char text[513] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, 512, format, args);
  va_end(args);
  char system[513] = {};
  FormatSystemMessage(code, system);
  char joined[2049] = {};
  std::snprintf(joined, 2048, "%s   %s", text, system);
  sink(joined);
}

void LogPrintFile(const char* format, ...) {
  LogSink sink = g_fileSink.load();
  if (sink == nullptr || format == nullptr) return;
  char buffer[2049] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, 2048, format, args);
  va_end(args);
  sink(buffer);
}

void LogPrintEvent(DWORD, WORD, const char*, ...) {}

/*
 * Formats trace, error and event lines and hands each to a sink or callback that can be replaced
 * while the program runs. A call first checks whether its output is on, then formats, then calls
 * the sink; exceptions from these steps are caught, so logging does not disturb its caller. Mode 0
 * silences LogPrint and LogPrintError, while LogPrintFile and LogPrintEvent depend only on their
 * own pointers being set. Pointers and numbers are atomics; the path and the tag share one mutex.
 */
#include "common/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "common/CCritSec.h"
#include "common/Format.h"
#include "common/LogSinks.h"
#include "platform/config/ModuleObjects.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Clock.h"
#include "platform/win32/Debug.h"
#include "platform/win32/ErrorText.h"

LogControlRecord LogControl;

namespace {

std::atomic<LogSink> g_currentSink{&WriteErrorLog};
std::atomic<std::int32_t> g_maxLogSize{kDefaultMaxLogSize};
std::atomic<std::int32_t> g_wrapPosition{kDefaultWrapPosition};

// The two texts of the log state, swapped whole under their own small lock so a sink never
// reads a half-written path.
struct Texts {
  std::mutex mutex;
  std::string path;  // empty: DefaultLogPath()
  std::string tag;
};

// Module objects (platform/config/ModuleObjects.h): sinks may run during exit.
constinit platform::config::ModuleObject<Texts> g_texts;
constinit platform::config::ModuleObject<CCritSec> g_localLock;

Texts& TheTexts() { return g_texts.Get(); }

void TurnLineBreaksIntoBlanks(std::string& text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

}  // namespace

void SetLogCallback(LogSink sink) { g_currentSink.store(sink); }
LogSink GetLogCallback() { return g_currentSink.load(); }

void SetLogPath(const std::string& path) {
  Texts& texts = TheTexts();
  std::lock_guard<std::mutex> lock(texts.mutex);
  // A longer path is cut without notice; an empty one brings back the default.
  texts.path = path.substr(0, kMaxLogPath);
}

std::string GetLogPath() {
  {
    // The inner block frees the mutex before DefaultLogPath asks for the install root, so that
    // call does not run under it.
    Texts& texts = TheTexts();
    std::lock_guard<std::mutex> lock(texts.mutex);
    if (!texts.path.empty()) return texts.path;
  }
  return DefaultLogPath();
}

std::string DefaultLogPath() {
  std::filesystem::path root = platform::config::InstallRoot();
  // Without an install root the path is empty, so callers of GetLogPath have to expect an empty
  // text.
  if (root.empty()) return std::string();
  return (root / "var" / "LogError.txt").string();
}

void SetMaxLogSize(std::int32_t bytes) { g_maxLogSize.store(bytes); }
std::int32_t GetMaxLogSize() { return g_maxLogSize.load(); }
void SetWrapPosition(std::int32_t offset) { g_wrapPosition.store(offset); }
std::int32_t GetWrapPosition() { return g_wrapPosition.load(); }

void SetProductTag(const std::string& tag) {
  Texts& texts = TheTexts();
  std::lock_guard<std::mutex> lock(texts.mutex);
  texts.tag = tag;
}

std::string GetProductTag() {
  Texts& texts = TheTexts();
  std::lock_guard<std::mutex> lock(texts.mutex);
  return texts.tag;
}

void UseProcessLocalLogLock() {
  ISync* expected = nullptr;
  // Installs the local lock only where none is set: a lock already chosen stays, and a second call
  // changes nothing.
  LogControl.lock.compare_exchange_strong(expected, &g_localLock.Get());
}

void LogPrint(const char* format, ...) {
  // Tested before any formatting, so a silenced call costs one atomic load.
  if (LogControl.mode.load(std::memory_order_relaxed) == 0) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(4095, format, args);
    va_end(args);
    // Loaded once, so the null test and the call use the same pointer even if SetLogCallback runs
    // in between on another thread.
    LogSink sink = g_currentSink.load();
    if (sink != nullptr) sink(text.c_str());
  } catch (...) {
    platform::win32::ShowMessageLine("", "An error occurred while logging");
  }
}

void LogPrintError(DWORD code, const char* format, ...) {
  if (LogControl.mode.load(std::memory_order_relaxed) == 0) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string joined = FormatErrorLineV(code, format, args);
    va_end(args);
    LogSink sink = g_currentSink.load();
    if (sink != nullptr) sink(joined.c_str());
  } catch (...) {
    // Logging never throws out to its caller.
  }
}

void LogPrintFile(const char* format, ...) {
  LogSink sink = LogControl.fileSink.load();
  if (sink == nullptr) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(2047, format, args);
    va_end(args);
    sink(text.c_str());
  } catch (...) {
    // The sink may be what threw, so calling it again needs its own try; the debug line below is
    // written either way.
    try {
      if (LogSink fileSink = LogControl.fileSink.load()) fileSink(" An error on logging occured");
    } catch (...) {
    }
    OutputDebugStringA("An error on logging");
  }
}

void LogPrintEvent(DWORD code, WORD eventType, const char* format, ...) {
  LogEventCallback callback = LogControl.eventCallback.load();
  if (callback == nullptr) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(511, format, args);
    va_end(args);
    std::string system;
    // The result can be ignored: on failure `system` stays empty and the line ends after the three
    // blanks.
    GetSystemMessageText(code, system);
    // The text is a temporary that lives until the callback returns; a callback that keeps it must
    // copy it.
    callback(eventType, quodeck::Format(2047, "%s   %s", text.c_str(), system.c_str()).c_str());
  } catch (...) {
  }
}

// At most 511 characters, three blanks and 510 of system text make 1024, so the limit of 2047 does
// not cut here.
std::string FormatErrorLineV(DWORD code, const char* format, va_list args) {
  const std::string text = quodeck::FormatV(511, format, args);
  char system[513] = {};
  FormatSystemMessage(code, system);
  return quodeck::Format(2047, "%s   %s", text.c_str(), system);
}

// `buffer` must hold at least 511 bytes: up to 510 characters and the terminator. Line breaks
// become blanks one for one, and blanks at the end stay, unlike in GetSystemMessageText.
void FormatSystemMessage(DWORD code, char* buffer) {
  if (buffer == nullptr) return;
  std::string text;
  platform::win32::FormatMessageText(code, text);
  std::snprintf(buffer, 511, "%s", text.c_str());
  for (char* p = buffer; *p; ++p) {
    if (*p == '\n') *p = ' ';
  }
  for (char* p = buffer; *p; ++p) {
    if (*p == '\r') *p = ' ';
  }
}

bool GetSystemMessageText(DWORD code, std::string& text) {
  std::string system;
  if (!platform::win32::FormatMessageText(code, system)) return false;
  // Done before the trimming, so a closing line break goes with the trailing blanks. The trimming
  // stops at one character, so a text of blanks only ends as a single blank.
  TurnLineBreaksIntoBlanks(system);
  while (system.size() > 1 && system.back() == ' ') system.pop_back();
  text = system;
  return true;
}

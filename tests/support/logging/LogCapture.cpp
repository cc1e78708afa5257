/*
 * Redirects the log's callbacks to functions that append to file-scope lists, and hands out copies
 * of those lists. The callbacks are plain function pointers without a context argument, so the
 * captured texts live in globals rather than in the LogCapture object. The constructor saves the
 * current hooks and installs its own, and the destructor puts the saved ones back.
 */
#include "tests/support/logging/LogCapture.h"

#include <mutex>

#include "common/EventWriter.h"

namespace quodeck::test {
namespace {

// Guards the three lists below, which logging threads fill while the test reads.
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_fileLines;
std::vector<CapturedEvent> g_events;

void Capture(const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(text);
}

void CaptureFile(const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fileLines.emplace_back(text);
}

DWORD CaptureEvent(WORD type, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({type, text});
  return 0;
}

}  // namespace

LogCapture::LogCapture()
    : previousSink_(GetLogCallback()),
      previousFileSink_(LogControl.fileSink.load()),
      previousEventCallback_(LogControl.eventCallback.load()),
      previousMode_(LogControl.mode.load()) {
  // Drops what an earlier capture left in the shared lists before new texts can arrive.
  Clear();
  SetLogCallback(&Capture);
  LogControl.fileSink.store(&CaptureFile);
  LogControl.mode.store(LOG_MODE_STORE);
}

LogCapture::~LogCapture() {
  // Without CaptureEvents() the event writer was not touched here, so it is left alone.
  if (capturingEvents_) quodeck::InstallEventWriter(previousEventCallback_);
  LogControl.mode.store(previousMode_);
  LogControl.fileSink.store(previousFileSink_);
  SetLogCallback(previousSink_);
}

void LogCapture::CaptureEvents() {
  // The previous writer was saved in the constructor, so a second call does not lose it.
  capturingEvents_ = true;
  quodeck::InstallEventWriter(&CaptureEvent);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> LogCapture::FileLines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fileLines;
}

std::vector<CapturedEvent> LogCapture::Events() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

std::vector<std::string> LogCapture::TakeLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> lines;
  // Taking and emptying happen under one lock, so a line logged meanwhile is kept for the next
  // call.
  lines.swap(g_lines);
  return lines;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string text;
  for (const std::string& line : g_lines) text += line + "\n";
  return text;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Each text is searched alone, so a fragment that spans two lines is not found.
  for (const auto* lines : {&g_lines, &g_fileLines}) {
    for (const std::string& line : *lines) {
      if (line.find(fragment) != std::string::npos) return true;
    }
  }
  for (const CapturedEvent& event : g_events) {
    if (event.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
  g_fileLines.clear();
  g_events.clear();
}

}  // namespace quodeck::test

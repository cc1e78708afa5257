#include "tests/support/logging/LogCapture.h"

#include <mutex>

namespace quodeck::test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_fileLines;

void Capture(const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(text);
}

void CaptureFile(const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fileLines.emplace_back(text);
}

}  // namespace

LogCapture::LogCapture()
    : previousSink_(GetLogCallback()), previousFileSink_(LogControl.fileSink.load()), previousMode_(LogControl.mode.load()) {
  Clear();
  SetLogCallback(&Capture);
  LogControl.fileSink.store(&CaptureFile);
  LogControl.mode.store(LOG_MODE_STORE);
}

LogCapture::~LogCapture() {
  LogControl.mode.store(previousMode_);
  LogControl.fileSink.store(previousFileSink_);
  SetLogCallback(previousSink_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> LogCapture::FileLines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fileLines;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto* lines : {&g_lines, &g_fileLines}) {
    for (const std::string& line : *lines) {
      if (line.find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
  g_fileLines.clear();
}

}  // namespace quodeck::test

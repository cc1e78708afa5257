#include "platform/win32/Debug.h"

#include <cstdio>
#include <string>

namespace {

void WriteLine(const std::string& head, const char* text) {
  std::string line = head;
  for (const char* p = text != nullptr ? text : ""; *p; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

namespace platform::win32 {

void ShowMessageLine(const char* title, const char* text) {
  WriteLine(std::string(title != nullptr ? title : "") + ": ", text);
}

}  // namespace platform::win32

void OutputDebugStringA(const char* text) { WriteLine("debug: ", text); }

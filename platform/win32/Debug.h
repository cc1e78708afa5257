// What stands in for the debugger output and for message boxes: this platform has no
// interactive desktop, so both become lines on the process's standard error, which the host
// keeps with its own log.
#pragma once

namespace platform::win32 {

// "<title>: <text>" as one line on standard error (line breaks in the text become blanks).
void ShowMessageLine(const char* title, const char* text);

}  // namespace platform::win32

// One line of debugger output: "debug: <text>" on standard error.
void OutputDebugStringA(const char* text);

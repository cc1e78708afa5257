// printf-style text into a std::string, cut to a caller's length. Every trace, event and
// report line that takes a format goes through here, so each keeps exactly the cut it has
// always had (LogPrint 4095 characters, LogPrintError 511, events 2047, ...) without a fixed
// buffer of its own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace quodeck {

// The formatted text, cut to at most `maxLength` bytes and ended at its first zero byte (a
// "%c" of 0 ends it, as it ended a C string). A format the C library cannot render (an
// encoding error) gives an empty text. `args` is used as vsnprintf uses it: the caller ends it.
std::string FormatV(std::size_t maxLength, const char* format, va_list args);
std::string Format(std::size_t maxLength, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quodeck

/*
 * Renders printf-style text in one or two vsnprintf passes and cuts it to the caller's limit.
 * Format only wraps its arguments for FormatV, so both cut alike.
 */
#include "common/Format.h"

#include <cstdio>

namespace quodeck {

std::string FormatV(std::size_t maxLength, const char* format, va_list args) {
  if (format == nullptr) return std::string();
  // Most lines fit a small buffer: one pass. A longer one is formatted again at its length.
  char small[512];
  // vsnprintf uses up `args`, so the copy for a second pass has to be taken before the first.
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (needed < 0) {
    va_end(again);
    return text;
  }
  const std::size_t length = static_cast<std::size_t>(needed) < maxLength ? static_cast<std::size_t>(needed) : maxLength;
  if (static_cast<std::size_t>(needed) < sizeof small) {
    text.assign(small, length);
  } else {
    // One byte more than the text, for the terminator vsnprintf writes; the second resize drops
    // it.
    text.resize(length + 1);
    std::vsnprintf(text.data(), length + 1, format, again);
    text.resize(length);
  }
  va_end(again);
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::string Format(std::size_t maxLength, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(maxLength, format, args);
  va_end(args);
  return text;
}

}  // namespace quodeck

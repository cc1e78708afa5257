// The process-wide diagnostic trace of a deliverable. Every part of the system traces through
// these calls; they never fail their caller and never throw. While the log is off (mode 0)
// LogPrint and LogPrintError return before formatting anything. Texts are cut, never refused.
//
// Never pass a password, cookie, Authorization header, session id or key to a trace call.
#pragma once

#include <concepts>
#include <cstdarg>
#include <string>
#include <tuple>

#include "common/LogControl.h"
#include "platform/win32/Types.h"

// True while LogPrint and LogPrintError write (the log is not off). For a caller whose
// arguments cost work of their own (a looked-up variable): check first, so that nothing is built
// for a line nobody writes. A masked text needs no check: pass a lazy argument (below).
inline bool LogPrintOn() noexcept { return LogControl.mode.load(std::memory_order_relaxed) != 0; }

// A trace argument formatted only when its line is written: a type with `std::string LogText()
// const`, written in place of a "%s" (the masked arguments of common/LogRedact.h, MaskedUrl(url)
// and its kin). LogPrint and LogPrintError take such arguments beside printf's own; while the log
// is off they return before any of them is formatted, so no masking runs for a line nobody writes.
template <typename T>
concept LazyLogArgument = requires(const T& argument) {
  { argument.LogText() } -> std::same_as<std::string>;
};

namespace log_detail {

// A lazy argument's text (kept until the line is formatted), any other argument as it is.
template <typename T>
auto Held(const T& argument) {
  if constexpr (LazyLogArgument<T>) {
    return argument.LogText();
  } else {
    return argument;
  }
}

// What printf is given for a held argument: a lazy argument's text as a "%s".
inline const char* Passed(const std::string& text) { return text.c_str(); }
template <typename T>
T Passed(const T& argument) {
  return argument;
}

}  // namespace log_detail

// printf-style trace line, cut to 4095 characters, sent to the current sink.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace line (cut to 511) joined with the system text of `code` (cut to 510) as "%s   %s"
// (at most 2047 characters).
void LogPrintError(DWORD code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// LogPrint and LogPrintError with lazy arguments (LazyLogArgument): nothing is formatted, no
// argument's LogText() called, while the log is off.
template <typename... Args>
  requires(LazyLogArgument<Args> || ...)
void LogPrint(const char* format, const Args&... args) {
  if (!LogPrintOn()) return;
  const std::tuple<decltype(log_detail::Held(args))...> held(log_detail::Held(args)...);
  std::apply([format](const auto&... value) { LogPrint(format, log_detail::Passed(value)...); }, held);
}
template <typename... Args>
  requires(LazyLogArgument<Args> || ...)
void LogPrintError(DWORD code, const char* format, const Args&... args) {
  if (!LogPrintOn()) return;
  const std::tuple<decltype(log_detail::Held(args))...> held(log_detail::Held(args)...);
  std::apply([code, format](const auto&... value) { LogPrintError(code, format, log_detail::Passed(value)...); },
             held);
}
// Trace line (cut to 2047) sent straight to the record's file sink, whatever the current sink
// and the mode (the file sink itself stores nothing while the mode lacks LOG_MODE_STORE).
void LogPrintFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace text (cut to 511) and the system text of `code` joined as "%s   %s" (cut to 2047),
// written as an event of `eventType` (1 error, 2 warning, anything else information) through
// the record's event callback; nothing when none is set.
void LogPrintEvent(DWORD code, WORD eventType, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The line LogPrintError sends: the formatted text (cut to 511; none for a null `format`) and
// the system text of `code` (FormatSystemMessage) joined as "%s   %s", cut to 2047.
std::string FormatErrorLineV(DWORD code, const char* format, va_list args);

// System text of `code` into `buffer` (at least 511 bytes; at most 510 characters), every LF
// and CR turned into a blank; empty for a code without a text.
void FormatSystemMessage(DWORD code, char* buffer);
// System text of `code`, CR/LF as blanks, trailing blanks cut (never the first character);
// true when the code has a text.
bool GetSystemMessageText(DWORD code, std::string& text);

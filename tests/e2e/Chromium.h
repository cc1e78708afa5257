// Debian's chromium, headless, for the browser tests: it loads one address with a fresh profile,
// lets the page run for a bounded virtual time (which stands still while a request is open)
// and prints the DOM it ends with.
#pragma once

#include <chrono>
#include <string>

namespace quodeck::test::e2e {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// True when kChromium exists.
bool HaveChromium();

// `text` in single quotes for sh.
std::string ShellQuoted(const std::string& text);

// Runs chromium on `address` (credentials may stand in it: "http://user:password@host:port/path")
// with pop-ups allowed and the page's virtual time bounded by `virtualTimeBudgetMs`; the DOM it
// dumps. A run that fails or outlives `bound` fails the calling test (ADD_FAILURE, with what
// chromium said) and gives what it printed.
std::string DumpDom(const std::string& address, int virtualTimeBudgetMs, std::chrono::seconds bound);

}  // namespace quodeck::test::e2e

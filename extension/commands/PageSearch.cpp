#include "extension/commands/PageSearch.h"

#include <cstring>

namespace quodeck::extension {

namespace {

bool IsLetter(char c) { return ci_char_traits::Upper(c) != ci_char_traits::Lower(c); }

// The byte of `pattern` the search jumps by: its first that is neither a letter nor a space
// (spaces are as common in a page as letters), else its first space; npos when it is all
// letters.
std::size_t AnchorOf(ci_string_view pattern) {
  std::size_t space = ci_string_view::npos;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (IsLetter(pattern[i])) continue;
    if (pattern[i] != ' ') return i;
    if (space == ci_string_view::npos) space = i;
  }
  return space;
}

}  // namespace

std::size_t FindNoCase(const ci_string& text, ci_string_view pattern, std::size_t from) {
  const std::size_t size = text.size();
  if (from > size || pattern.size() > size - from) return ci_string::npos;
  if (pattern.empty()) return from;
  const std::size_t anchor = AnchorOf(pattern);
  if (anchor == ci_string_view::npos) return text.find(pattern.data(), from, pattern.size());
  const char* data = text.data();
  const char wanted = pattern[anchor];
  // Where the anchor may stand for the pattern to start at or after `from` and end in the text.
  std::size_t at = from + anchor;
  const std::size_t last = size - pattern.size() + anchor;
  while (at <= last) {
    const void* hit = std::memchr(data + at, static_cast<unsigned char>(wanted), last - at + 1);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t start = at - anchor;
    if (ci_char_traits::compare(data + start, pattern.data(), pattern.size()) == 0) return start;
    ++at;
  }
  return ci_string::npos;
}

bool ReplaceAllNoCase(ci_string& text, ci_string_view pattern, ci_string_view replacement) {
  if (text.empty() || pattern.empty()) return false;
  ci_string result;
  std::size_t copied = 0;  // the text up to here is in `result`
  for (std::size_t at = FindNoCase(text, pattern); at != ci_string::npos; at = FindNoCase(text, pattern, copied)) {
    result.append(text, copied, at - copied).append(replacement.data(), replacement.size());
    copied = at + pattern.size();
  }
  if (copied == 0) return true;  // not found: the text stays as it is
  result.append(text, copied, ci_string::npos);
  text.swap(result);
  return true;
}

}  // namespace quodeck::extension

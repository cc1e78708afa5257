// The page name of a webmail page's marker comment, as the example worker reads it from the
// bytes the filter's page parser found ("<!-- OwaPage = ReadMessage -->" gives "ReadMessage").
// The bytes come from the answer of the webmail server: anything may stand there.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace sampleworker {

// True when `a` and `b` are equal, letters compared without case.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// `comment` is the whole comment: "<!-- OwaPage" (any case), blanks, "=", the name, "-->". The
// name with the blanks (space, tab, CR, LF) around it left out; empty when `comment` is not of
// that form.
inline std::string OwaPageName(std::string_view comment) {
  constexpr std::string_view kOpen = "<!-- OwaPage";
  constexpr std::string_view kClose = "-->";
  constexpr std::string_view kBlanks = " \t\r\n";
  if (comment.size() < kOpen.size() + kClose.size() || !EqualsNoCase(comment.substr(0, kOpen.size()), kOpen) ||
      comment.substr(comment.size() - kClose.size()) != kClose) {
    return {};
  }
  std::string_view value = comment.substr(kOpen.size(), comment.size() - kOpen.size() - kClose.size());
  const std::size_t equals = value.find_first_not_of(kBlanks);
  if (equals == std::string_view::npos || value[equals] != '=') return {};
  value.remove_prefix(equals + 1);
  const std::size_t first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = value.find_last_not_of(kBlanks);
  return std::string(value.substr(first, last - first + 1));
}

}  // namespace sampleworker

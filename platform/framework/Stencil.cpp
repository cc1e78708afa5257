/*
 * Splits a stencil into literal text and tags in one pass from left to right, stopping with a
 * reason at the first broken rule. The handler directive fills in the library and handler names,
 * while text and other tags become pieces in their order. The library name is checked during
 * parsing, so the file name can later be derived from it by swapping the suffix alone.
 */
#include "platform/framework/Stencil.h"

#include <algorithm>
#include <cctype>

#include "platform/text/ci_string.h"

namespace platform::framework {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr std::string_view kDirective = "handler";

// Returns a view into the caller's text. A line break is not a blank here, so a tag that contains
// one fails IsName.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsName(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsNameChar); }

void AppendText(Stencil& out, std::string_view text) {
  if (text.empty()) return;
  // The directive leaves no piece behind, so the texts on either side of it meet here: "A{{handler
  // X.dll/Y}}B" gives the one piece "AB".
  if (!out.pieces.empty() && out.pieces.back().kind == StencilPiece::kText) {
    out.pieces.back().text.append(text);
  } else {
    out.pieces.push_back({StencilPiece::kText, std::string(text)});
  }
}

// "Library.dll/Name" into the stencil; false with the reason.
bool ParseDirective(std::string_view spec, Stencil& out, std::string& error) {
  // Splitting at the last slash leaves an earlier one in the library part, where it is refused:
  // "a/b.dll/X" fails on "a/b.dll".
  const std::size_t slash = spec.rfind('/');
  if (slash == std::string_view::npos) {
    error = "the handler directive needs Library.dll/Name";
    return false;
  }
  const std::string_view library = spec.substr(0, slash);
  const std::string_view handler = spec.substr(slash + 1);
  if (!IsStencilLibraryName(library)) {
    error = "the handler directive names no library beside the stencil";
    return false;
  }
  if (!IsName(handler)) {
    error = "the handler directive's handler name is not a name";
    return false;
  }
  out.library = library;
  out.handler = handler;
  return true;
}

}  // namespace

bool IsStencilLibraryName(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return IsNameChar(c) || c == '.' || c == '-'; })) {
    return false;
  }
  // The name must be longer than its suffix: a bare ".dll" (4 against 4) fails, while "a.so" (4
  // against 3) passes.
  const std::size_t suffix = quodeck::EndsWithNoCase(name, ".dll") ? 4 : quodeck::EndsWithNoCase(name, ".so") ? 3 : 0;
  return suffix != 0 && name.size() > suffix;
}

std::string StencilLibraryFileName(const std::string& library) {
  // Only the last suffix is replaced: "a.b.dll" becomes "a.b.so".
  const std::size_t dot = library.rfind('.');
  return library.substr(0, dot) + ".so";
}

bool ParseStencil(std::string_view text, Stencil& out, std::string& error) {
  out = Stencil{};
  if (text.find('\0') != std::string_view::npos) {
    error = "the stencil holds a NUL byte";
    return false;
  }
  bool haveHandler = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) {
      AppendText(out, text.substr(at));
      break;
    }
    AppendText(out, text.substr(at, open - at));
    const std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      error = "unterminated tag at offset " + std::to_string(open);
      return false;
    }
    // For "ab{{Hi}}" open is 2 and close is 6, so the inner text has 6 - 2 - 2 = 2 characters and
    // the scan resumes at 8.
    const std::string_view inner = Trim(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (inner.empty()) {
      error = "empty tag at offset " + std::to_string(open);
      return false;
    }
    // Only a blank after the word makes it the directive; "{{handlers}}" and a bare "{{handler}}"
    // are treated as ordinary tag names.
    const bool directive = inner.substr(0, kDirective.size()) == kDirective && inner.size() > kDirective.size() &&
                           (inner[kDirective.size()] == ' ' || inner[kDirective.size()] == '\t');
    if (directive) {
      if (haveHandler) {
        error = "a second handler directive at offset " + std::to_string(open);
        return false;
      }
      if (!ParseDirective(Trim(inner.substr(kDirective.size())), out, error)) return false;
      haveHandler = true;
    } else if (!IsName(inner)) {
      error = "bad tag name at offset " + std::to_string(open);
      return false;
    } else if (!haveHandler) {
      error = "a tag before the handler directive at offset " + std::to_string(open);
      return false;
    } else {
      out.pieces.push_back({StencilPiece::kTag, std::string(inner)});
    }
    at = close + kClose.size();
  }
  if (!haveHandler) {
    error = "the stencil has no handler directive";
    return false;
  }
  return true;
}

}  // namespace platform::framework

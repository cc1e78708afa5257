/*
 * Brings a request path to one spelling and decodes it for use as a file path. Normalizing works
 * on the raw text and leaves escapes alone; decoding comes after it and tests the result again,
 * because an escape can produce a segment that the raw text did not show.
 */
#include "host/site/RequestPath.h"

#include "platform/win32/Hex.h"

namespace host::site {

namespace {

constexpr auto HexValue = platform::win32::HexDigitValue;

// A segment a normal path holds: not ".", and not empty unless it is the last (a folder's "/").
bool NormalSegment(std::string_view segment, bool last) { return segment != "." && (last || !segment.empty()); }

}  // namespace

bool IsNormalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  return EverySegment(path, NormalSegment);
}

std::string NormalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string normal;
  normal.reserve(path.size());
  bool folder = false;  // the path names a folder: it ends with "/" once its segments are in
  EverySegment(path, [&](std::string_view segment, bool last) {
    // "/a/./" gives "a", "." and a last "": only the last sets `folder`, so the result is "/a/".
    // For "/." nothing is appended and the final step yields "/".
    if (segment.empty() || segment == ".") {
      folder = folder || last;
    } else {
      normal.append(1, '/').append(segment);
      folder = false;
    }
    return true;
  });
  if (normal.empty() || folder) normal += '/';
  return normal;
}

void NormalizeTarget(std::string& target) {
  const std::size_t question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  if (IsNormalPath(path)) return;
  // `path` is a view into `target`, so NormalPath builds its own string before the replacement
  // changes the text. "//a/./?q=//b" becomes "/a/?q=//b".
  target.replace(0, path.size(), NormalPath(path));
}

std::string_view NormalTarget(std::string_view target, std::string& storage) {
  if (IsNormalPath(target.substr(0, target.find('?')))) return target;
  storage = target;
  NormalizeTarget(storage);
  return storage;
}

std::optional<std::string> DecodeRequestPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must exist: in "/%2" i is 1 and i + 2 equals the size 3, so it is refused.
      if (i + 2 >= path.size()) return std::nullopt;
      int high = HexValue(path[i + 1]);
      int low = HexValue(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      char value = static_cast<char>(high * 16 + low);
      // An encoded separator or NUL would let a name carry what a path may not.
      if (value == '/' || value == '\\' || value == '\0') return std::nullopt;
      // Each escape is decoded once: "%252e" yields the text "%2e", not a dot.
      decoded += value;
      i += 2;
    } else {
      decoded += c;
    }
  }
  // This catches dots that were encoded, such as "/%2e%2e/x", which decodes to "/../x".
  if (!IsPlainPath(decoded)) return std::nullopt;
  return decoded;
}

bool IsPlainPath(std::string_view decoded) {
  if (decoded.empty() || decoded.front() != '/') return false;
  for (char c : decoded) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused.
    if (c == '\0' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return EverySegment(decoded, [](std::string_view segment, bool last) { return NormalSegment(segment, last) && segment != ".."; });
}

}  // namespace host::site

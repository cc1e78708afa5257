#include "common/LogRedact.h"

#include "platform/text/ci_string.h"
#include "platform/win32/Hex.h"

namespace {

using quodeck::ContainsNoCase;
using quodeck::EqualsNoCase;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsSecretHeader(std::string_view name) {
  const std::string_view trimmed = Trim(name);
  // The webmail's anti-forgery token travels in X-OWA-Canary (HTTP_X_OWA_CANARY as ALL_HTTP
  // spells it); its cookie is masked with every other cookie.
  for (const char* secret : {"cookie", "set-cookie", "authorization", "proxy-authorization", "x-owa-canary",
                             "http_cookie", "http_authorization", "http_x_owa_canary"}) {
    if (EqualsNoCase(trimmed, secret)) return true;
  }
  return false;
}

// "\r\n", "\n" or nothing, as the line ends.
std::string_view LineEnding(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return {};
}

constexpr auto HexValue = platform::win32::HexDigitValue;

// One round of the server's reading: "+" is a blank and "%XX" the byte XX; a "%" without two
// hex digits stays. `changed` tells whether any "%XX" was decoded.
std::string DecodedOnce(std::string_view text, bool& changed) {
  changed = false;
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
      changed = true;
    } else {
      decoded += text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

// A parameter name as the server sees it, decoded again until nothing changes, so that a
// name escaped twice is judged by what it ends as.
std::string DecodedName(std::string_view name) {
  std::string text(name);
  for (bool changed = true; changed;) text = DecodedOnce(text, changed);
  return text;
}

constexpr const char* kSecretWords[] = {"pwd", "password", "passwd", "session", "cookie", "szsdfhbsd", "canary"};

bool IsSecretParameter(std::string_view name) {
  const std::string decoded = DecodedName(name);
  for (const char* word : kSecretWords) {
    if (ContainsNoCase(decoded, word)) return true;
  }
  return false;
}

// A secret word with a "=" somewhere after it: the shape of "txtPwd=...", whatever stands
// between (so "/x?a=1;szSdfhbsd=K" and "a b szSdfhbsd = K" count alike).
bool HasSecretWordBeforeEquals(std::string_view text) {
  const std::size_t lastEquals = text.rfind('=');
  if (lastEquals == std::string_view::npos) return false;
  const std::string_view before = text.substr(0, lastEquals);
  for (const char* word : kSecretWords) {
    if (ContainsNoCase(before, word)) return true;
  }
  return false;
}

// A value that carries a secret parameter of its own: an address whose query holds one
// ("/x.htm?szSdfhbsd=K"), or a list of pairs that does ("a=1&txtPwd=p"), as it stands or after
// any number of decoding rounds (so "%2Fx.htm%3FszSdfhbsd%3DK" and escaped-twice forms count
// too, whichever number of rounds a reader of the nested address applies).
bool HoldsNestedSecret(std::string_view value) {
  std::string text(value);
  // Every round's text is judged; the rounds end with one that decoded no "%XX" (a "+" made a
  // blank makes neither a word nor a "=").
  for (bool changed = true;;) {
    if (HasSecretWordBeforeEquals(text)) return true;
    if (!changed) return false;
    text = DecodedOnce(text, changed);
  }
}

}  // namespace

std::string RedactSecretHeaders(std::string_view rawHeaders) {
  std::string result;
  result.reserve(rawHeaders.size());
  bool secretValue = false;  // the line before carried (part of) a secret header's value
  std::size_t start = 0;
  while (start < rawHeaders.size()) {
    std::size_t end = rawHeaders.find('\n', start);
    std::size_t next = end == std::string_view::npos ? rawHeaders.size() : end + 1;
    std::string_view line = rawHeaders.substr(start, next - start);
    std::string_view ending = LineEnding(line);
    std::size_t colon = line.find(':');
    bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (folded && secretValue) {
      // A folded continuation belongs to the header above it: its blanks stay, its text goes.
      result.append(line.substr(0, line.find_first_not_of(" \t")));
      result += kRedactedText;
      result += ending;
    } else if (colon != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, colon)), "referer")) {
      const std::string_view value = line.substr(colon + 1, line.size() - ending.size() - colon - 1);
      result.append(line.substr(0, colon + 1));
      result += RedactSecretUrl(value);
      result += ending;
      secretValue = false;
    } else if (colon != std::string_view::npos && IsSecretHeader(line.substr(0, colon))) {
      result.append(line.substr(0, colon + 1));
      result += ' ';
      result += kRedactedText;
      result += ending;
      secretValue = true;
    } else {
      result.append(line);
      if (!folded) secretValue = false;
    }
    start = next;
  }
  return result;
}

std::string RedactSecretParameters(std::string_view query) {
  std::string result;
  result.reserve(query.size());
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      // A pair without "=": its text is judged as a value is (the whole pair is the mask).
      result += HoldsNestedSecret(pair) ? std::string_view(kRedactedText) : pair;
    } else if (IsSecretParameter(pair.substr(0, equals)) || HoldsNestedSecret(pair.substr(equals + 1))) {
      result.append(pair.substr(0, equals + 1));
      result += kRedactedText;
    } else {
      result.append(pair);
    }
    if (end == query.size()) break;
    result += '&';
    start = end + 1;
  }
  return result;
}

std::string RedactSecretUrl(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, query + 1)) + RedactSecretParameters(url.substr(query + 1));
}

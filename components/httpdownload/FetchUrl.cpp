#include "components/httpdownload/FetchUrl.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace quodeck::httpdownload {

namespace {

constexpr std::size_t kMaxUrl = 8192;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A path byte that stays as it is: unreserved, sub-delims, ":" and "@" (and "/", the separator).
bool PathKeeps(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

bool QueryKeeps(char c) { return PathKeeps(c) || c == '?'; }

bool HostKeeps(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Appends `part` with every byte `keeps` refuses written as %XX; a valid %XX stays.
template <class Keeps>
void AppendEncoded(std::string& out, std::string_view part, Keeps keeps) {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (keeps(c) || (c == '%' && i + 2 < part.size() && IsHex(part[i + 1]) && IsHex(part[i + 2]))) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
}

struct UrlHandle {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Url = std::unique_ptr<CURLU, UrlHandle>;

struct CurlText {
  void operator()(char* p) const { curl_free(p); }
};
using Text = std::unique_ptr<char, CurlText>;

HTTPDownloadError Refuse(HTTPDownloadError number, std::string& error, std::string text) {
  error = std::move(text);
  return number;
}

// libcurl must read the URL as this parser did, or the checks made on our reading would not
// hold for what is fetched.
bool CurlAgrees(const FetchUrl& url) {
  Url handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.Text().c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  Text host(raw);
  return url.UrlHost() == host.get();
}

}  // namespace

std::string FetchUrl::UrlHost() const { return ipv6 ? "[" + host + "]" : host; }

std::string FetchUrl::Text() const {
  const int defaultPort = scheme == "https" ? 443 : 80;
  std::string text = scheme + "://" + UrlHost();
  if (port != defaultPort) text += ":" + std::to_string(port);
  return text + target;
}

HTTPDownloadError ParseFetchUrl(std::string_view text, FetchUrl& out, std::string& error) {
  out = FetchUrl();
  error.clear();
  if (text.empty()) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL is empty");
  if (text.size() > kMaxUrl) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL is longer than 8192 bytes");

  std::size_t colon = 0;
  while (colon < text.size() && (IsAlpha(text[colon]) || (colon > 0 && (IsDigit(text[colon]) || text[colon] == '+' ||
                                                                         text[colon] == '-' || text[colon] == '.')))) {
    ++colon;
  }
  if (colon == 0 || colon >= text.size() || text[colon] != ':')
    return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL has no scheme");
  for (char c : text.substr(0, colon)) out.scheme.push_back(Lower(c));
  if (out.scheme != "http" && out.scheme != "https")
    return Refuse(HTTPDOWNLOAD_BAD_SCHEME, error, "Only http and https URLs are fetched, not " + out.scheme + ":");
  if (text.substr(colon + 1, 2) != "//") return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL has no \"//\" after its scheme");

  const std::size_t authorityStart = colon + 3;
  std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  if (authority.find('@') != std::string_view::npos)
    return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL carries user information");

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's IPv6 host is not closed");
    const std::string_view literal = authority.substr(1, close - 1);
    if (literal.empty()) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's host is empty");
    for (char c : literal) {
      if (!IsHex(c) && c != ':' && c != '.') return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's IPv6 host is malformed");
      out.host.push_back(Lower(c));
    }
    out.ipv6 = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's host is malformed");
      port = after.substr(1);
      if (port.empty()) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's port is empty");
    }
  } else {
    const std::size_t portColon = authority.find(':');
    const std::string_view host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) {
      port = authority.substr(portColon + 1);
      if (port.empty()) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's port is empty");
    }
    if (host.empty()) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's host is empty");
    for (char c : host) {
      if (!HostKeeps(c)) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's host holds a character a host name cannot");
      out.host.push_back(Lower(c));
    }
  }
  out.port = out.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      if (!IsDigit(c) || value > 65535) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's port is not a number");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL's port is out of range");
    out.port = static_cast<int>(value);
  }

  std::string_view rest = text.substr(authorityEnd);
  rest = rest.substr(0, rest.find('#'));  // the fragment: never sent
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  if (path.empty() || path.front() != '/') out.target.push_back('/');
  AppendEncoded(out.target, path, PathKeeps);
  if (question != std::string_view::npos) {
    out.target.push_back('?');
    AppendEncoded(out.target, rest.substr(question + 1), QueryKeeps);
  }
  if (!CurlAgrees(out)) return Refuse(HTTPDOWNLOAD_BAD_ARGUMENT, error, "The URL is malformed");
  return HTTPDOWNLOAD_OK;
}

bool ResolveLocation(const FetchUrl& base, std::string_view location, std::string& absolute) {
  absolute.clear();
  std::string cleaned;
  for (char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F) {
      cleaned.push_back(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      cleaned += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  if (cleaned.empty() || cleaned.size() > kMaxUrl) return false;
  // The Location without its fragment. Nothing before the "#": the fetched URL itself, query
  // and all (libcurl would read the empty reference as a relative path and cut the base's last
  // segment and its query).
  const std::string_view reference = std::string_view(cleaned).substr(0, cleaned.find('#'));
  if (reference.empty()) {
    absolute = base.Text();
    return true;
  }
  // A "?" that ends the reference is an empty query, which libcurl drops: it is put back below,
  // since the server that sent it may tell "/a?" from "/a".
  const bool emptyQuery = reference.find('?') == reference.size() - 1;
  Url handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.Text().c_str(), 0) != CURLUE_OK) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return false;
  Text text(raw);
  // libcurl decodes a percent-encoded host: a target it would spell with raw bytes is no URL.
  for (const char* p = text.get(); *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  // libcurl leaves "\\", "{", "}", "|", "^", a "%" that starts no %XX (and the like) raw in the
  // path and query; ParseFetchUrl would escape them when the target is fetched. Escaped here as
  // it escapes them, the URL handed back is the one whose target is sent, byte for byte.
  const std::string_view resolved(text.get());
  const std::size_t slashes = resolved.find("://");
  if (slashes == std::string_view::npos) {
    absolute = resolved;
  } else {
    const std::size_t authorityEnd = std::min(resolved.find_first_of("/?", slashes + 3), resolved.size());
    absolute = resolved.substr(0, authorityEnd);
    AppendEncoded(absolute, resolved.substr(authorityEnd), QueryKeeps);
  }
  if (emptyQuery && absolute.find('?', slashes == std::string_view::npos ? 0 : slashes + 3) == std::string::npos) {
    absolute.push_back('?');
  }
  return !absolute.empty();
}

}  // namespace quodeck::httpdownload

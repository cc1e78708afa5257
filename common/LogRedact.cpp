#include "common/LogRedact.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsSecretHeader(std::string_view name) {
  std::string lower = Lower(Trim(name));
  return lower == "cookie" || lower == "set-cookie" || lower == "authorization" || lower == "proxy-authorization" ||
         lower == "http_cookie" || lower == "http_authorization";
}

bool IsSecretParameter(std::string_view name) {
  std::string lower = Lower(name);
  for (const char* word : {"pwd", "password", "passwd", "session", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string RedactSecretHeaders(std::string_view rawHeaders) {
  std::string result;
  result.reserve(rawHeaders.size());
  std::size_t start = 0;
  while (start < rawHeaders.size()) {
    std::size_t end = rawHeaders.find('\n', start);
    std::size_t next = end == std::string_view::npos ? rawHeaders.size() : end + 1;
    std::string_view line = rawHeaders.substr(start, next - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && IsSecretHeader(line.substr(0, colon))) {
      result.append(line.substr(0, colon + 1));
      result += ' ';
      result += kRedactedText;
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
        result += "\r\n";
      } else if (!line.empty() && line.back() == '\n') {
        result += '\n';
      }
    } else {
      result.append(line);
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
    if (equals != std::string_view::npos && IsSecretParameter(pair.substr(0, equals))) {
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

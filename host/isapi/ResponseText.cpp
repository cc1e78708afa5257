#include "host/isapi/ResponseText.h"

#include <algorithm>
#include <array>

#include "host/net/HttpMessage.h"

namespace host::isapi {

namespace {

// The characters of a header name, one entry per byte value: every header of every answer is
// checked, so a look-up beats a search of the punctuation list.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool TokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool FieldText(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The offset just past the head's empty line, or npos while it has not come. Lines end as
// ParseHeaderLines reads them ("\r\n" or a bare "\n"), and the scan stops at the first empty
// one: a page written with its head is not searched through for a blank line it may not hold.
// The scan goes on from `search` and leaves it where it stopped: at the start of the line not
// ended yet, or, once found, at the start of the empty line, so that a later call over the same
// bytes grown further finds that same end (and never a later one past it, or none).
std::size_t HeadEnd(std::string_view bytes, HeadSearch& search) {
  if (search.lineStart > bytes.size() || search.searched > bytes.size() || search.searched < search.lineStart) {
    search = HeadSearch{};
  }
  for (std::size_t lf; (lf = bytes.find('\n', search.searched)) != std::string_view::npos;) {
    const std::size_t at = search.lineStart;
    if (lf == at || (lf == at + 1 && bytes[at] == '\r')) {
      search.searched = at;
      return lf + 1;
    }
    search.lineStart = search.searched = lf + 1;
  }
  search.searched = bytes.size();
  return std::string_view::npos;
}

}  // namespace

bool ParseStatusText(std::string_view text, unsigned& status, std::string& reason) {
  if (text.size() < 3) return false;
  unsigned code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    code = code * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (code < 100 || (text.size() > 3 && text[3] != ' ')) return false;
  std::string_view rest = text.size() > 3 ? Trim(text.substr(4)) : std::string_view();
  if (!FieldText(rest)) return false;
  status = code;
  reason = rest.empty() ? std::string(net::ReasonPhrase(code)) : std::string(rest);
  return true;
}

bool ParseHeaderLines(std::string_view text, ResponseHead& head, std::size_t& bodyOffset) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = next;
    if (line.empty()) {
      bodyOffset = at;
      return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!TokenChar(c)) return false;
    }
    std::string_view value = Trim(line.substr(colon + 1));
    if (!FieldText(value)) return false;
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  bodyOffset = text.size();
  return true;
}

RawHeadResult ParseRawHead(std::string_view bytes, ResponseHead& head, std::size_t& bodyOffset, HeadSearch* search) {
  constexpr std::string_view kHttp = "HTTP/";
  if (bytes.substr(0, kHttp.size()) != kHttp.substr(0, std::min(bytes.size(), kHttp.size()))) return RawHeadResult::NotHttp;
  HeadSearch fresh;
  const std::size_t end = HeadEnd(bytes, search != nullptr ? *search : fresh);
  if (end == std::string_view::npos) return RawHeadResult::NeedMore;
  std::string_view whole = bytes.substr(0, end);
  std::size_t lineEnd = whole.find('\n');
  std::string_view statusLine = whole.substr(0, lineEnd);
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.remove_suffix(1);
  // "HTTP/1.1 200 OK": the version, one space, the status text.
  std::size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return RawHeadResult::Malformed;
  std::string_view version = statusLine.substr(0, space);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return RawHeadResult::Malformed;
  ResponseHead parsed;
  // Room for a usual head and the fields the host adds to it, in one allocation.
  parsed.headers.reserve(16);
  if (!ParseStatusText(statusLine.substr(space + 1), parsed.status, parsed.reason)) return RawHeadResult::Malformed;
  std::size_t offset = 0;
  if (!ParseHeaderLines(whole.substr(lineEnd + 1), parsed, offset)) return RawHeadResult::Malformed;
  head = std::move(parsed);
  bodyOffset = end;
  return RawHeadResult::Complete;
}

std::string FormatHead(const ResponseHead& head) {
  // Sized first and appended piece by piece: no temporary string per header.
  const std::string status = std::to_string(head.status);
  std::size_t size = 9 + status.size() + 1 + head.reason.size() + 2 + 2;
  for (const auto& [name, value] : head.headers) size += name.size() + 2 + value.size() + 2;
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ").append(status).append(" ").append(head.reason).append("\r\n");
  for (const auto& [name, value] : head.headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return out;
}

std::optional<std::uint64_t> ContentLengthOf(const ResponseHead& head) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (!net::EqualsNoCase(name, "Content-Length")) continue;
    if (length || value.empty() || value.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    length = n;
  }
  return length;
}

bool HasField(const ResponseHead& head, std::string_view field) {
  for (const auto& [name, value] : head.headers) {
    if (net::EqualsNoCase(name, field)) return true;
  }
  return false;
}

std::optional<std::uint64_t> FramedBodyLength(const ResponseHead& head) {
  if (head.status < 200 || HasField(head, "Transfer-Encoding")) return std::nullopt;
  if (head.status == 204 || head.status == 304) return 0;
  return ContentLengthOf(head);
}

std::optional<std::uint64_t> BodyBound(const ResponseHead& head) {
  if (head.status < 200 || head.status == 204 || head.status == 304) return 0;
  if (HasField(head, "Transfer-Encoding")) return std::nullopt;
  return ContentLengthOf(head);
}

bool AddNoSniffToRawHead(std::string& bytes, std::size_t limit, HeadSearch* search) {
  ResponseHead head;
  std::size_t bodyOffset = 0;
  switch (ParseRawHead(bytes, head, bodyOffset, search)) {
    case RawHeadResult::NeedMore:
      return bytes.size() > limit;
    case RawHeadResult::NotHttp:
    case RawHeadResult::Malformed:
      return true;
    case RawHeadResult::Complete:
      break;
  }
  if (HasField(head, net::kNoSniffField)) return true;
  // The empty line that ends the head is "\r\n" or a bare "\n"; the field goes just before it.
  const std::size_t emptyLine = bodyOffset >= 2 && bytes[bodyOffset - 2] == '\r' ? bodyOffset - 2 : bodyOffset - 1;
  bytes.insert(emptyLine, std::string(net::kNoSniffField) + ": " + net::kNoSniffValue + "\r\n");
  return true;
}

}  // namespace host::isapi

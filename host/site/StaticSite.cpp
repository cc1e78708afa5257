#include "host/site/StaticSite.h"
#include "platform/win32/Hex.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace host::site {

namespace fs = std::filesystem;

namespace {

constexpr auto HexValue = platform::win32::HexDigitValue;

// The segments of a path that starts with '/' ("/a//b" -> "a", "", "b").
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t next = path.find('/', at + 1);
    segments.push_back(path.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    if (next == std::string_view::npos) break;
    at = next;
  }
  return segments;
}

}  // namespace

bool WithinRoot(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

fs::path JoinRequestPath(const fs::path& root, std::string_view path) {
  fs::path joined = root;
  for (std::string_view segment : Segments(path)) {
    if (!segment.empty()) joined /= segment;
  }
  return joined;
}

std::optional<std::string> DecodeRequestPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int high = HexValue(path[i + 1]);
      int low = HexValue(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      char value = static_cast<char>(high * 16 + low);
      // An encoded separator or NUL would let a name carry what a path may not.
      if (value == '/' || value == '\\' || value == '\0') return std::nullopt;
      decoded += value;
      i += 2;
    } else {
      decoded += c;
    }
  }
  for (char c : decoded) {
    if (c == '\0' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  for (std::string_view segment : Segments(decoded)) {
    if (segment == "." || segment == "..") return std::nullopt;
  }
  return decoded;
}

std::string ContentTypeOf(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "application/javascript; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".json", "application/json"},         {".png", "image/png"},
      {".gif", "image/gif"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [known, type] : types) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

StaticSite::StaticSite(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (!ec && fs::is_directory(real, ec)) root_ = real;
}

net::HttpResponse StaticSite::Serve(const net::HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    net::HttpResponse response = net::PlainResponse(405);
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  std::optional<std::string> path = DecodeRequestPath(request.target);
  if (!path) return net::PlainResponse(400);
  if (root_.empty()) return net::PlainResponse(404);

  std::error_code ec;
  fs::path real = fs::canonical(JoinRequestPath(root_, *path), ec);
  if (ec || !WithinRoot(root_, real) || !fs::is_regular_file(real, ec)) return net::PlainResponse(404);

  std::ifstream in(real, std::ios::binary);
  if (!in) return net::PlainResponse(404);
  net::HttpResponse response;
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return net::PlainResponse(500);
  response.headers.emplace_back("Content-Type", ContentTypeOf(real));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.omitBody = request.method == "HEAD";
  return response;
}

}  // namespace host::site

// Request targets as a client sends them: the normal form is normal, is its own normal form,
// keeps the query and never names a folder another spelling would not; a decoded path never
// climbs out of the site root, never holds a NUL or a backslash, and always starts at the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/site/RequestPath.h"

namespace {

// The segments of a path that name something (not empty, not "."), joined by '/'.
std::string NamedSegments(std::string_view path) {
  std::string named;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (!segment.empty() && segment != ".") named.append(segment).append(1, '/');
    at = end + 1;
  }
  return named;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string normal(target);
  host::site::NormalizeTarget(normal);
  const std::size_t question = target.find('?');
  const std::size_t normalQuestion = normal.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view normalPath = std::string_view(normal).substr(0, normalQuestion);
  // The query stays as sent; the path is normal, its own normal form, and names what it named.
  if ((question == std::string_view::npos) != (normalQuestion == std::string::npos)) std::abort();
  if (question != std::string_view::npos && target.substr(question) != std::string_view(normal).substr(normalQuestion)) {
    std::abort();
  }
  if (!host::site::IsNormalPath(normalPath) || host::site::NormalPath(normalPath) != normalPath) std::abort();
  if (host::site::IsNormalPath(path) != (normal == target)) std::abort();
  // The view-or-copy form gives the same text, and a view of the target itself when it is normal.
  std::string storage;
  const std::string_view viewed = host::site::NormalTarget(target, storage);
  if (viewed != normal || ((normal == target) != (viewed.data() == target.data()))) std::abort();
  if (!path.empty() && path.front() == '/') {
    if (normalPath.empty() || normalPath.front() != '/' || normalPath.starts_with("//")) std::abort();
    if (NamedSegments(path) != NamedSegments(normalPath)) std::abort();
  }
  // Only a normal path decodes.
  if (normal != target && host::site::DecodeRequestPath(target)) std::abort();

  const std::optional<std::string> decoded = host::site::DecodeRequestPath(normal);
  if (!decoded) return 0;
  if (decoded->empty() || (*decoded)[0] != '/') std::abort();
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) std::abort();
  // No empty (but a final), "." or ".." segment survives decoding.
  std::size_t start = 1;
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    const std::string_view segment(decoded->data() + start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end != decoded->size())) std::abort();
    start = end + 1;
  }
  return 0;
}

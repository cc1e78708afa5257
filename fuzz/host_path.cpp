// Request targets as a client sends them: a decoded path never climbs out of the site root,
// never holds a NUL or a backslash, and always starts at the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/site/StaticSite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> path = host::site::DecodeRequestPath(target);
  if (!path) return 0;
  if (path->empty() || (*path)[0] != '/') std::abort();
  if (path->find('\0') != std::string::npos || path->find('\\') != std::string::npos) std::abort();
  // No "." or ".." segment survives decoding.
  std::size_t start = 1;
  while (start <= path->size()) {
    std::size_t end = path->find('/', start);
    if (end == std::string::npos) end = path->size();
    const std::string_view segment(path->data() + start, end - start);
    if (segment == "." || segment == "..") std::abort();
    start = end + 1;
  }
  return 0;
}

// The split of a share path taken from a viewer request ("\\server\share\rest" after "file:"):
// any text is judged without a crash; an accepted one names a listed share, and its rest is a
// '/'-joined list of plain names (no empty, "." or ".." name, no control byte, "*" or "?"),
// so nothing it yields can climb out of the share's root before links are resolved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/shares/ShareMap.h"

namespace {

const platform::shares::ShareMap& Map() {
  static const platform::shares::ShareMap map = platform::shares::ShareMap::FromText(
      "<platform><shares><share name=\"\\\\store\\docs\" root=\"/srv/docs\"/>"
      "<share name=\"//web01/team\" root=\"/srv/team\"><allow user=\"QUODECK\\jsmith\"/></share></shares></platform>");
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const platform::shares::Share* share = nullptr;
  std::string rest;
  if (Map().Split(path, share, rest) != 0) return 0;
  if (share == nullptr || rest.empty() || rest.front() == '/' || rest.back() == '/') std::abort();
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") std::abort();
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7F || c == '*' || c == '?' || c == '\\') std::abort();
    }
    start = end + 1;
  }
  return 0;
}

// The show command's path (cp2lta3 as the query parser leaves it): the media-key cut, the cache
// id, the served relative path after its last decoding, the extension, and the part below the
// converted folder the open starts from. Any text is judged without a crash; a path the checks
// accept names a plain part below the folder (no "..", not absolute), and an extension is
// always plain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extension/commands/ShowFile.h"

namespace {

constexpr const char* kFolder = "/nonexistent-qd-fuzz/temp/msg/a_I1";

bool PlainExtension(const std::string& extension) {
  if (extension.empty()) return true;
  if (extension.front() != '.' || extension.size() < 2 || extension.size() > 17) return false;
  for (std::size_t i = 1; i < extension.size(); ++i) {
    const char c = extension[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quodeck::extension;
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (!PlainExtension(FileExtensionOf(path))) std::abort();

  std::string cacheId;
  std::string rest;
  if (!SplitCachePath(CutMediaKey(path), cacheId, rest)) return 0;
  if (cacheId.find('/') != std::string::npos) std::abort();
  const std::string relative = ServedRelativePath(rest);
  if (relative.find('\\') != std::string::npos) std::abort();
  if (!IsServableRelativePath(relative)) return 0;

  // The part below the folder that the open starts from: never absolute, never climbing, never
  // the folder itself.
  const std::string local = std::string("/nonexistent-qd-fuzz/temp/msg/") + relative;
  std::string below;
  if (!PathBelowFolder(local, kFolder, below)) return 0;
  if (below.empty() || below.front() == '/') std::abort();
  if (below == ".." || below.rfind("../", 0) == 0 || below.find("/../") != std::string::npos ||
      (below.size() >= 3 && below.compare(below.size() - 3, 3, "/..") == 0)) {
    std::abort();
  }
  return 0;
}

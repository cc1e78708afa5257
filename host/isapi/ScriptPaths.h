// The physical paths of the requests below one extension folder, confined to the folder's root:
// the path a request names (PATH_TRANSLATED) is refused when an existing file or folder there
// resolves, through links, outside the root. A path that names nothing is the extension's to
// answer and passes as it is.
//
// Resolving a path through its links costs a readlink per component, on every request. Here the
// root is resolved once (it is configuration; only while it cannot be resolved, say before it
// exists, is it tried again per request), and the verdict for each path is kept beside the
// identity of what the path named when it was resolved (platform/win32/FileIdentity.h: device,
// inode, size, modification and change time). A request stats the path once (links followed):
// the same identity gives the kept verdict; any other identity resolves the path again. So a
// link swapped in after the first resolution, anywhere along the path, leads to another file and
// is checked anew: it never borrows the verdict of the file it replaced. (The one file that
// stats the same is that very file, reached through a hard link, which lets nothing new out.)
//
// Thread-safe: requests on many workers share one object; a lookup takes only a shared lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/win32/FileIdentity.h"

namespace host::isapi {

class ScriptPaths {
 public:
  // `root`: the extension folder's physical root; at most `capacity` paths are kept (the kept
  // ones are dropped together when it is full: a scan of many names costs only resolving).
  explicit ScriptPaths(std::filesystem::path root, std::size_t capacity = 4096);

  // The physical path of `below` (the decoded request path after the extension's folder,
  // "/x/y.dll"), or nothing when it exists and resolves outside the root, or the root itself
  // cannot be resolved.
  std::optional<std::string> Translate(std::string_view below);

  // How many paths are kept now (tests).
  std::size_t Kept() const;

 private:
  // The physical path of a request's path, what it named when it was resolved, and whether
  // that lay within the root.
  struct Verdict {
    std::string translated;
    platform::win32::FileIdentity identity;
    bool within = false;
  };
  // Finds a kept path by the request's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // The resolved root, resolved now when it could not be before; empty when it cannot be.
  std::filesystem::path RealRoot();

  const std::filesystem::path root_;
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;  // guards the two below
  std::filesystem::path realRoot_;   // empty until resolved
  std::unordered_map<std::string, Verdict, TextHash, std::equal_to<>> kept_;  // by the request's path
};

}  // namespace host::isapi

// Serves the static pages under the site root: GET and HEAD of regular files only.
//
// A folder is served as web servers serve one: a path that names a folder and ends with "/"
// ("/", "/owa/") answers the folder's index page, kIndexPage ("/owa/" gives /owa/index.html;
// a folder without one answers 404, folders are never listed); a folder named without its
// slash ("/owa") is redirected (301) to the same path with "/" added, the query kept, so the
// page's relative links resolve inside the folder.
//
// A request target's path is read in its normal form (RequestPath.h: "//owa//" is "/owa/"). A
// request path is refused before any file is touched when it is not plain: a bad or encoded
// NUL ("%00"), an encoded slash or backslash ("%2f", "%5c"), a raw NUL or backslash, a ".."
// segment (also when percent-encoded, "%2e%2e"), and a path handed over decoded (ServePath)
// that is not in normal form -> 400. A path that names nothing, a
// folder (folders are never listed), or a file whose real path (links followed) lies outside
// the site root -> 404; the answer never says which.
//
// Small files are kept in memory, keyed by their real path, so a page asked for again is not
// read again. Every request still resolves the path (links followed) and checks it against the
// root, and a kept copy is served only while the file there is the same one: same device and
// inode, size, modification and change time. A file replaced, rewritten or turned into a link
// out of the root is never answered from memory. The file system's clock ticks coarsely (a
// rewrite of the same size within one tick leaves every one of those the same), so a file
// changed less than `settle` ago is read but not kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/net/HttpMessage.h"
#include "host/site/RequestPath.h"

namespace host::site {

// `root` / the segments of the decoded path `path` (empty segments skipped, so "//etc" never
// makes an absolute path); lexical, nothing is touched.
std::filesystem::path JoinRequestPath(const std::filesystem::path& root, std::string_view path);

// True when the real path `inner` is the real path `root` or lies below it.
bool WithinRoot(const std::filesystem::path& root, const std::filesystem::path& inner);

// The page a folder path ("/owa/") answers.
inline constexpr const char* kIndexPage = "index.html";

// `decodedPath` percent-encoded again for a Location header: every byte but letters, digits,
// "/" and "-._~!$&'()*+,;=:@" becomes %XX.
std::string EncodeLocationPath(std::string_view decodedPath);

// The 301 answer that sends a client asking for the folder `requestPath` (decoded, without its
// trailing "/") to the folder's own path: Location `requestPath` in normal form, encoded, "/",
// then "?" and the raw `query` when there is one. The Location always starts with one "/" (a
// browser reads "//name/" as another host).
net::HttpResponse FolderRedirect(std::string_view requestPath, std::string_view query);

// The Content-Type of a file by its extension (ignoring case); "application/octet-stream"
// when the extension is not one of the few known.
std::string ContentTypeOf(const std::filesystem::path& file);

// What the in-memory copies may hold: files up to maxFileBytes each, maxTotalBytes together (the
// oldest go first when a new one does not fit).
struct StaticCacheLimits {
  std::size_t maxFileBytes = 256 * 1024;
  std::size_t maxTotalBytes = 32 * 1024 * 1024;
  std::chrono::milliseconds settle{1000};
};

class StaticSite {
 public:
  // `root` must name a folder; its real path is taken once here.
  explicit StaticSite(const std::filesystem::path& root, StaticCacheLimits limits = {});
  ~StaticSite();

  // False when the root is missing or not a folder (then every request answers 404).
  bool Usable() const { return !root_.empty(); }

  // Thread-safe.
  net::HttpResponse Serve(const net::HttpRequest& request) const;
  // The same for a path already decoded (DecodeRequestPath) by the caller, e.g. the part of a
  // request path below a virtual folder: it is not decoded again, and refused (400) when it is
  // not plain by the rules above. `requestPath` (decoded; empty: `decodedPath`) and `query`
  // (raw, without "?") are the path and query the client asked for, which the redirect of a
  // folder named without its slash sends it back to with "/" added.
  net::HttpResponse ServePath(const std::string& method, std::string_view decodedPath,
                              std::string_view requestPath = {}, std::string_view query = {}) const;

 private:
  struct CachedFile;

  std::shared_ptr<const CachedFile> Find(const std::string& real, const CachedFile& now) const;
  void Keep(const std::string& real, std::shared_ptr<const CachedFile> file) const;

  std::filesystem::path root_;  // real path; empty when unusable
  StaticCacheLimits limits_;
  mutable std::mutex cacheMutex_;  // guards the three below
  mutable std::unordered_map<std::string, std::shared_ptr<const CachedFile>> cache_;
  mutable std::vector<std::string> cacheOrder_;  // oldest first
  mutable std::size_t cacheBytes_ = 0;
};

}  // namespace host::site

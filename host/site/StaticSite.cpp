/*
 * Answers GET and HEAD requests with files below one root folder. Serve normalizes and decodes the
 * target, then ServePath walks the joined path on disk, resolves links and turns folders into an
 * index page or a redirect. File contents come from a cache keyed by real path and checked against
 * the file's current stat data, so a changed file is read again. The cache is shared between
 * threads under cacheMutex_, which is not held while a file is read.
 */
#include "host/site/StaticSite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

namespace host::site {

namespace fs = std::filesystem;

// Compares whole path components, so "/srv/www2" is not within "/srv/www" although the text starts
// the same. Both paths must be resolved already: a link or ".." in `inner` is not looked through
// here.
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
  EverySegment(path, [&](std::string_view segment, bool) {
    // A segment never holds a "/", so the append cannot replace the root as an absolute path
    // would. Skipping empty ones drops a folder's final slash: "/a/b/" below "/srv" gives
    // "/srv/a/b".
    if (!segment.empty()) joined /= segment;
    return true;
  });
  return joined;
}

// Takes decoded text. "%", "?" and "#" are not among the kept characters, so a name that holds one
// cannot turn into an escape, a query or a fragment: "/a b?" becomes "/a%20b%3F".
std::string EncodeLocationPath(std::string_view decodedPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "/-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(decodedPath.size());
  for (char c : decodedPath) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

net::HttpResponse FolderRedirect(std::string_view requestPath, std::string_view query) {
  net::HttpResponse moved = net::PlainResponse(301);
  // Normalizing leaves a single leading slash. A Location that starts with "//" would be read by a
  // browser as a host name, not as a path on this site.
  std::string location = EncodeLocationPath(NormalPath(requestPath));
  if (location.empty() || location.back() != '/') location += '/';
  if (!query.empty()) location += "?" + std::string(query);
  moved.headers.emplace_back("Location", std::move(location));
  return moved;
}

std::string ContentTypeOf(const fs::path& file) {
  // Only the last extension counts, in any case: "A.HTML" is HTML, while "x.tar.gz" is looked up
  // as ".gz" and falls to the default type.
  const std::string ext = net::ToLowerAscii(file.extension().string());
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

// Which file a path named when it was looked at: a copy made from it is good while this holds.
struct StaticSite::CachedFile {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  std::string body;
  std::string contentType;

  // Fills in the identity only; body and contentType stay empty, so the result can also serve as a
  // mere key for SameFile.
  static CachedFile Of(const struct stat& st) {
    CachedFile file;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = st.st_size;
    file.modified = st.st_mtim;
    file.changed = st.st_ctim;
    return file;
  }

  // The change time is compared as well because a program can set the modification time back after
  // a rewrite of equal length, while the change time still moves.
  bool SameFile(const CachedFile& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

StaticSite::StaticSite(const fs::path& root, StaticCacheLimits limits) : limits_(limits) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  // When the root cannot be resolved or is no folder, root_ stays empty and ServePath answers 404
  // for plain paths. The root is resolved once, here, which lets later checks compare against a
  // path without links.
  if (!ec && fs::is_directory(real, ec)) root_ = real;
}

StaticSite::~StaticSite() = default;

std::shared_ptr<const StaticSite::CachedFile> StaticSite::Find(const std::string& real, const CachedFile& now) const {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  auto it = cache_.find(real);
  // An outdated entry counts as a miss and stays until Keep replaces it. The returned pointer
  // keeps the copy alive even if another thread drops it from the cache meanwhile.
  if (it == cache_.end() || !it->second->SameFile(now)) return nullptr;
  return it->second;
}

void StaticSite::Keep(const std::string& real, std::shared_ptr<const CachedFile> file) const {
  std::size_t bytes = file->body.size();
  // A body larger than the total could not fit even in an empty cache, so it is turned away before
  // others are dropped for it.
  if (bytes > limits_.maxFileBytes || bytes > limits_.maxTotalBytes) return;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // Keeps cache_, cacheOrder_ and cacheBytes_ in step; the caller holds the lock.
  auto forget = [this](const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    cacheBytes_ -= it->second->body.size();
    cache_.erase(it);
    std::erase(cacheOrder_, key);
  };
  // The old copy goes first, since emplace would not overwrite it and its bytes would count twice.
  // After that the entries kept longest ago give way, whether or not they were used since: with a
  // total of 100 and 40 then 50 held, a new 30 drops the 40 and leaves 80.
  forget(real);
  while (cacheBytes_ + bytes > limits_.maxTotalBytes && !cacheOrder_.empty()) forget(cacheOrder_.front());
  cacheBytes_ += bytes;
  cache_.emplace(real, std::move(file));
  cacheOrder_.push_back(real);
}

net::HttpResponse StaticSite::Serve(const net::HttpRequest& request) const {
  // The method is judged before the path (405 over 400).
  std::string normal;
  // `target` may be a view into `normal`, which therefore has to live until the answer is made.
  const std::string_view target = NormalTarget(request.target, normal);
  std::optional<std::string> path = DecodeRequestPath(target);
  const std::size_t question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // A path that failed to decode is passed as a single NUL, which IsPlainPath refuses, so
  // ServePath gives the 400 after it has judged the method.
  return ServePath(request.method, path ? std::string_view(*path) : std::string_view("\0", 1), {}, query);
}

// `requestPath`, when given, replaces decodedPath in a folder redirect only; the file is found by
// decodedPath alone.
net::HttpResponse StaticSite::ServePath(const std::string& method, std::string_view decodedPath,
                                        std::string_view requestPath, std::string_view query) const {
  if (method != "GET" && method != "HEAD") {
    net::HttpResponse response = net::PlainResponse(405);
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  if (!IsPlainPath(decodedPath)) return net::PlainResponse(400);
  if (root_.empty()) return net::PlainResponse(404);

  // The usual case costs one lstat per segment: with no link on the way, the joined path is
  // the real path (the root is a real path and the segments hold no "." nor ".."). A link
  // anywhere below the root takes the full resolution.
  fs::path real = JoinRequestPath(root_, decodedPath);
  struct stat st {};
  bool plain = true;
  // For root "/srv/www" and "/a/b.txt" the search starts behind the root's slash, so the prefixes
  // are "/srv/www/a", which must be a folder, and then the whole path. When no link was met, `st`
  // ends up describing the last one.
  for (std::size_t at = root_.native().size(); plain;) {
    at = real.native().find('/', at + 1);
    std::string prefix = real.native().substr(0, at);
    if (::lstat(prefix.c_str(), &st) != 0) return net::PlainResponse(404);
    if (S_ISLNK(st.st_mode)) plain = false;
    if (at == std::string::npos) break;
    if (plain && !S_ISDIR(st.st_mode)) return net::PlainResponse(404);
  }
  if (!plain) {
    std::error_code ec;
    real = fs::canonical(real, ec);
    // A link that stays inside the root is served; one that leads out looks like a missing file.
    // The stat refreshes `st`, which still describes the link.
    if (ec || !WithinRoot(root_, real) || ::stat(real.c_str(), &st) != 0) return net::PlainResponse(404);
  }
  if (S_ISDIR(st.st_mode)) {
    if (decodedPath.back() == '/') {
      // The folder's index page, checked as any other path (a link out of the root is refused).
      const std::string index = std::string(decodedPath) + kIndexPage;
      return ServePath(method, index);
    }
    // Without the final slash a browser would resolve the page's relative links against the parent
    // folder. "/docs" with the query "a=1" is sent to "/docs/?a=1".
    return FolderRedirect(requestPath.empty() ? decodedPath : requestPath, query);
  }
  if (!S_ISREG(st.st_mode)) return net::PlainResponse(404);

  // Keyed by the resolved path, so names that reach one file through different links share a copy.
  std::shared_ptr<const CachedFile> file = Find(real.native(), CachedFile::Of(st));
  if (!file) {
    // O_NOFOLLOW: a link put there since the path was resolved is not followed out of the root.
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return net::PlainResponse(404);
    struct stat opened {};
    // The path may name something else by now, so the type is tested again on the open descriptor,
    // and the identity kept with the bytes comes from there too.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return net::PlainResponse(404);
    }
    auto read = std::make_shared<CachedFile>(CachedFile::Of(opened));
    bool failed = false;
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        read->body.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        failed = n < 0;
        break;
      }
    }
    ::close(fd);
    if (failed) return net::PlainResponse(500);
    read->contentType = ContentTypeOf(real);
    // Kept only when it is the file that was checked, it did not change while being read, and
    // its last change is old enough that a later one shows in its times.
    auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(read->changed.tv_sec) + std::chrono::nanoseconds(read->changed.tv_nsec)));
    // The length test catches a file that grew or shrank during the read. With a settle time of
    // two seconds, a file changed one second ago is still served from this read but is not kept.
    if (read->SameFile(CachedFile::Of(st)) && static_cast<off_t>(read->body.size()) == read->size &&
        std::chrono::system_clock::now() - changed >= limits_.settle) {
      Keep(real.native(), read);
    }
    file = std::move(read);
  }
  net::HttpResponse response;
  // The body is copied, since other requests may share the cached one.
  response.body = file->body;
  response.headers.emplace_back("Content-Type", file->contentType);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // HEAD takes the same way as GET, so its headers come from the same file.
  response.omitBody = method == "HEAD";
  return response;
}

}  // namespace host::site

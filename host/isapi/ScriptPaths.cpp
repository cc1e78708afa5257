#include "host/isapi/ScriptPaths.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "host/site/StaticSite.h"

namespace host::isapi {

namespace fs = std::filesystem;

using platform::win32::IdentityOf;

ScriptPaths::ScriptPaths(fs::path root, std::size_t capacity) : root_(std::move(root)), capacity_(capacity) {
  std::error_code ec;
  fs::path real = fs::canonical(root_, ec);
  if (!ec) realRoot_ = std::move(real);
}

fs::path ScriptPaths::RealRoot() {
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!realRoot_.empty()) return realRoot_;
  }
  std::error_code ec;
  fs::path real = fs::canonical(root_, ec);
  if (ec) return {};
  std::unique_lock<std::shared_mutex> lock(mutex_);
  realRoot_ = real;
  return real;
}

std::optional<std::string> ScriptPaths::Translate(std::string_view below) {
  // The path a request names is joined and normalised once; the kept verdict holds it.
  std::optional<Verdict> kept;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = kept_.find(below);
    if (it != kept_.end()) kept = it->second;
  }
  const std::string translated =
      kept ? kept->translated : site::JoinRequestPath(root_, below).lexically_normal().string();
  struct stat st {};
  // Nothing there (or nothing that can be looked at): the extension answers for it.
  if (::stat(translated.c_str(), &st) != 0) return translated;
  const platform::win32::FileIdentity now = IdentityOf(st);
  if (kept && kept->identity == now) {
    if (!kept->within) return std::nullopt;
    return translated;
  }
  const fs::path realRoot = RealRoot();
  if (realRoot.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(translated, ec);
  // A path that vanished meanwhile is refused this time and not kept.
  if (ec) return std::nullopt;
  const bool within = site::WithinRoot(realRoot, real);
  // The verdict is kept only for the file it was reached for: when the path was swapped between
  // the stat above and the resolution, what was resolved is another file, and keeping the
  // verdict under the first one's identity would hand it to that one later.
  struct stat resolved {};
  if (::stat(real.c_str(), &resolved) == 0 && IdentityOf(resolved) == now) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (kept_.size() >= capacity_) kept_.clear();
    kept_.insert_or_assign(std::string(below), Verdict{translated, now, within});
  }
  if (!within) return std::nullopt;
  return translated;
}

std::size_t ScriptPaths::Kept() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return kept_.size();
}

}  // namespace host::isapi

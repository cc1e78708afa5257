/*
 * Serves parsed stencils from a map under one mutex, going to disk only when an entry is missing,
 * due for a check or too old. A request either gets the kept stencil or drops the entry and loads
 * the file again, while the timer's sweep removes entries that have outlived their lifespan.
 * Failed loads are not kept, so the next request for that path tries the disk again.
 */
#include "platform/framework/StencilCache.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/framework/Clocks.h"
#include "platform/win32/Errors.h"

namespace platform::framework {

CStencilCache::CStencilCache(DWORD checkIntervalMs, DWORD lifespanMs, MonotonicClock clock)
    : checkInterval_(checkIntervalMs),
      lifespan_(lifespanMs),
      clock_(clock ? std::move(clock) : MonotonicClock(FrameworkSteadyNow)) {}

HRESULT CStencilCache::Load(const std::string& path, Entry& entry, std::string* error) {
  std::error_code ec;
  // The date is read before the content: if the file is changed in between, the entry keeps the
  // older date and the next check sees a difference and reloads.
  const auto date = std::filesystem::last_write_time(path, ec);
  if (ec) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return HRESULT_FROM_WIN32(ERROR_CANTREAD);
  if (size > kMaxStencilBytes) {
    if (error) *error = "the stencil is larger than " + std::to_string(kMaxStencilBytes) + " bytes";
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return HRESULT_FROM_WIN32(ERROR_CANTREAD);
  auto loaded = std::make_shared<CachedStencil>();
  loaded->text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The size is tested again because the file may have grown since file_size was called.
  if (in.bad() || loaded->text.size() > kMaxStencilBytes) return HRESULT_FROM_WIN32(ERROR_CANTREAD);
  std::string reason;
  if (!ParseStencil(loaded->text, loaded->stencil, reason)) {
    if (error) *error = reason;
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  const auto now = clock_();
  entry = Entry{std::move(loaded), date, now, now};
  return S_OK;
}

HRESULT CStencilCache::GetStencil(const std::string& path, std::shared_ptr<const CachedStencil>* stencil,
                                  std::string* error) {
  if (stencil == nullptr) return E_POINTER;
  stencil->reset();
  if (path.empty() || path[0] != '/') return E_INVALIDARG;
  // Held through the load as well, so simultaneous requests for one new path parse it once; the
  // others wait, whatever their path.
  std::lock_guard<std::mutex> guard(lock_);
  const auto now = clock_();
  if (const auto it = entries_.find(path); it != entries_.end()) {
    Entry& entry = it->second;
    bool fresh = now - entry.loaded < lifespan_;
    if (fresh && now - entry.checked >= checkInterval_) {
      std::error_code ec;
      const auto date = std::filesystem::last_write_time(path, ec);
      // Any different date counts, an older one too. With the default interval, an entry checked
      // at 0 ms is served without a look at 4999 ms and looked at from 5000 ms on.
      fresh = !ec && date == entry.date;
      entry.checked = now;
    }
    if (fresh) {
      *stencil = entry.stencil;
      return S_OK;
    }
    entries_.erase(it);
  }
  Entry entry;
  if (const HRESULT hr = Load(path, entry, error); FAILED(hr)) return hr;
  *stencil = entry.stencil;
  entries_.emplace(path, std::move(entry));
  return S_OK;
}

void CStencilCache::Sweep() {
  std::lock_guard<std::mutex> guard(lock_);
  const auto now = clock_();
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.loaded >= lifespan_; });
}

HRESULT CStencilCache::Execute(DWORD_PTR, HANDLE) {
  Sweep();
  return S_OK;
}

std::size_t CStencilCache::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

}  // namespace platform::framework

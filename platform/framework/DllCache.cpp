#include "platform/framework/DllCache.h"

#include <utility>

#include "platform/framework/Clocks.h"
#include "platform/win32/Errors.h"

namespace platform::framework {

CDllCache::CDllCache(DWORD timeoutMs, MonotonicClock clock)
    : timeoutMs_(timeoutMs), clock_(clock ? std::move(clock) : MonotonicClock(FrameworkSteadyNow)) {}

CDllCache::~CDllCache() { Stop(); }

HRESULT CDllCache::Load(const char* path, HMODULE* module, const OnLoad& onLoad) {
  if (module == nullptr) return E_POINTER;
  *module = nullptr;
  if (path == nullptr || path[0] != '/') return E_INVALIDARG;
  std::unique_lock<std::mutex> lock(lock_);
  HMODULE handle = nullptr;
  for (;;) {
    if (stopped_) return E_UNEXPECTED;
    if (const auto known = byPath_.find(path); known != byPath_.end()) {
      handle = known->second;
    } else {
      handle = LoadLibraryA(path);
      if (handle == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      if (!libraries_.count(handle)) break;  // a fresh load
      // Another path (a link) to a library already loaded: the cache keeps one load of it.
      FreeLibrary(handle);
      byPath_[path] = handle;
    }
    Library& library = libraries_[handle];
    if (library.initializing) {
      initialized_.wait(lock);  // and look again: the library may have been refused meanwhile
      continue;
    }
    ++library.holds;
    library.lastUse = clock_();
    *module = handle;
    return S_OK;
  }

  // A fresh load enters held and initialising: no sweep or stop unloads it, and other loads of it
  // wait. onLoad runs outside the lock, so it may call the cache (a service the library registers
  // holds the library through AddRef).
  Library& entered = libraries_[handle];
  entered.path = path;
  entered.holds = 1;
  entered.initializing = true;
  entered.lastUse = clock_();
  byPath_[path] = handle;
  BOOL accepted = TRUE;
  if (onLoad) {
    lock.unlock();
    accepted = onLoad(handle);
    lock.lock();
  }
  Library& library = libraries_[handle];
  library.initializing = false;
  initialized_.notify_all();
  if (!accepted) {
    // Refused: unloaded without UninitializeAtlHandlers, unless it holds itself through a
    // service it registered before refusing (then it goes the usual way at its last Release).
    if (--library.holds == 0) EraseLocked(handle);
    return HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED);
  }
  *module = handle;
  return S_OK;
}

HRESULT CDllCache::AddRef(HMODULE module) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = libraries_.find(module);
  if (it == libraries_.end()) return E_HANDLE;
  ++it->second.holds;
  it->second.lastUse = clock_();
  return S_OK;
}

HRESULT CDllCache::Release(HMODULE module) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = libraries_.find(module);
  if (it == libraries_.end() || it->second.holds == 0) return E_HANDLE;
  it->second.lastUse = clock_();
  if (--it->second.holds == 0 && stopped_) UnloadLocked(module);
  return S_OK;
}

void CDllCache::UnloadLocked(HMODULE module) {
  using Uninitialize = void (*)();
  if (void* uninitialize = GetProcAddress(module, "UninitializeAtlHandlers")) {
    reinterpret_cast<Uninitialize>(uninitialize)();
  }
  EraseLocked(module);
}

void CDllCache::EraseLocked(HMODULE module) {
  FreeLibrary(module);
  libraries_.erase(module);
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    it = it->second == module ? byPath_.erase(it) : std::next(it);
  }
}

void CDllCache::Sweep() {
  std::lock_guard<std::mutex> guard(lock_);
  const auto now = clock_();
  const auto timeout = std::chrono::milliseconds(timeoutMs_);
  for (auto it = libraries_.begin(); it != libraries_.end();) {
    const HMODULE module = it->first;
    const bool idle = it->second.holds == 0 && now - it->second.lastUse >= timeout;
    ++it;  // UnloadLocked erases `module`, never the next one
    if (idle) UnloadLocked(module);
  }
}

HRESULT CDllCache::Execute(DWORD_PTR, HANDLE) {
  Sweep();
  return S_OK;
}

void CDllCache::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  for (auto it = libraries_.begin(); it != libraries_.end();) {
    const HMODULE module = it->first;
    const bool held = it->second.holds != 0;
    ++it;
    if (!held) UnloadLocked(module);
  }
}

std::size_t CDllCache::LoadedCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return libraries_.size();
}

}  // namespace platform::framework

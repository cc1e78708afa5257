// CDllCache: the request framework's library cache. It loads the handler libraries that requests
// are dispatched to, once per library, and unloads a library that no request has used for the
// library-cache timeout (600000 ms unless given) or when the cache stops.
//
// A library is loaded by absolute path only (a relative path or a bare name is refused: the
// library search path never chooses the code), RTLD_NOW | RTLD_LOCAL. Load gives a held reference
// (one per dispatch); the caller gives it back with Release when the request is done. A held
// library is never unloaded. Before a library is unloaded, its exported
// `UninitializeAtlHandlers` (void(void)), when it has one, is called.
//
// Trap: an object a library entered into the process-wide state (platform/process: a handle, a
// token, the event sink) runs that library's code. A request that made such an object holds the
// library until the object is gone; the cache unloads only what no request holds.
//
// Lock order: the cache's lock, then the loader's. Loading and unloading run under the cache's
// lock, so a library's constructors, destructors and UninitializeAtlHandlers must not call the
// cache (a Load's onLoad runs outside it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/win32/Module.h"
#include "platform/framework/WorkerThread.h"
#include "platform/win32/Types.h"

namespace platform::framework {

class CDllCache final : public IWorkerThreadClient {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr DWORD kDefaultTimeoutMs = 600000;

  // `clock` null: the framework's steady clock (FrameworkSteadyNow).
  explicit CDllCache(DWORD timeoutMs = kDefaultTimeoutMs, MonotonicClock clock = nullptr);
  // Stops the cache (see Stop). A library still held then stays loaded for good: the owner
  // destroys the cache only after every request has given its library back.
  ~CDllCache();
  CDllCache(const CDllCache&) = delete;
  CDllCache& operator=(const CDllCache&) = delete;

  // Runs once right after a library was loaded (not when it was loaded already), outside the
  // cache's lock: it may call the cache, except to Load the same library (other loads of it wait
  // until it returns). FALSE refuses the library: it is unloaded again without
  // UninitializeAtlHandlers.
  using OnLoad = std::function<BOOL(HMODULE module)>;

  // A held reference on the library at `path` in *module, loading it when it is not loaded.
  // E_INVALIDARG (null out: E_POINTER) for a null, empty or relative path,
  // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when it cannot be loaded,
  // HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED) when `onLoad` refused it, E_UNEXPECTED after Stop.
  HRESULT Load(const char* path, HMODULE* module, const OnLoad& onLoad = nullptr);
  // One more held reference on a library the cache has loaded (a service a library registered
  // holds its library this way). E_HANDLE for a module the cache has not loaded.
  HRESULT AddRef(HMODULE module);
  // Gives back one reference Load or AddRef gave. E_HANDLE for a module the cache holds no
  // reference on.
  HRESULT Release(HMODULE module);

  // Unloads every library that no request holds and that no request has used (loaded or given
  // back) for the timeout. The worker thread's timer calls it.
  void Sweep();
  // As a worker thread's timer client (CWorkerThread::AddTimer): each tick sweeps; S_OK.
  HRESULT Execute(DWORD_PTR param, HANDLE handle) override;
  HRESULT CloseHandle(HANDLE) override { return S_OK; }

  // Unloads every library no request holds; a library still held is unloaded at its last
  // Release. Loads are refused from then on. Safe to call more than once.
  void Stop();

  // Libraries loaded now.
  std::size_t LoadedCount() const;

 private:
  struct Library {
    std::string path;
    std::uint64_t holds = 0;
    std::chrono::steady_clock::time_point lastUse;
    bool initializing = false;  // its onLoad runs: other loads of it wait on initialized_
  };

  void UnloadLocked(HMODULE module);  // UninitializeAtlHandlers, then EraseLocked
  void EraseLocked(HMODULE module);   // unloads and forgets it

  DWORD timeoutMs_;
  MonotonicClock clock_;
  mutable std::mutex lock_;
  std::condition_variable initialized_;
  std::map<HMODULE, Library> libraries_;
  std::map<std::string, HMODULE> byPath_;  // every path a library was loaded by
  bool stopped_ = false;
};

}  // namespace platform::framework

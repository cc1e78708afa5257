// CStencilCache: stencils by path, parsed once and kept. A stencil is looked at again on disk
// when it was last looked at the check interval (5000 ms unless given) ago: a changed file date
// reloads it, a file gone or unreadable drops it. A stencil loaded the lifespan (one hour unless
// given) ago is loaded afresh on its next use and dropped by Sweep if nobody asks for it. Time
// is the injected monotonic clock. Thread-safe; a stencil handed out stays valid while its
// holder keeps it, whatever the cache does meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/framework/Stencil.h"
#include "platform/framework/WorkerThread.h"
#include "platform/win32/Types.h"

namespace platform::framework {

// A parsed stencil with the text it was parsed from.
struct CachedStencil {
  std::string text;
  Stencil stencil;
};

class CStencilCache final : public IWorkerThreadClient {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr DWORD kDefaultCheckIntervalMs = 5000;
  static constexpr DWORD kDefaultLifespanMs = 3600000;
  // Stencils larger than this are refused.
  static constexpr std::uintmax_t kMaxStencilBytes = 1 << 20;

  // `clock` null: the framework's steady clock (FrameworkSteadyNow).
  explicit CStencilCache(DWORD checkIntervalMs = kDefaultCheckIntervalMs, DWORD lifespanMs = kDefaultLifespanMs,
                         MonotonicClock clock = nullptr);
  CStencilCache(const CStencilCache&) = delete;
  CStencilCache& operator=(const CStencilCache&) = delete;

  // The stencil at the absolute `path` in *stencil. E_POINTER for a null out, E_INVALIDARG for
  // a relative path, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such file,
  // HRESULT_FROM_WIN32(ERROR_CANTREAD) when it cannot be read,
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when it is too large or does not parse (the reason
  // in *error when given).
  HRESULT GetStencil(const std::string& path, std::shared_ptr<const CachedStencil>* stencil,
                     std::string* error = nullptr);

  // Drops every stencil past its lifespan. The worker thread's timer calls it.
  void Sweep();
  // As a worker thread's timer client (CWorkerThread::AddTimer): each tick sweeps; S_OK.
  HRESULT Execute(DWORD_PTR param, HANDLE handle) override;
  HRESULT CloseHandle(HANDLE) override { return S_OK; }

  // Stencils kept now.
  std::size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<const CachedStencil> stencil;
    std::filesystem::file_time_type date;
    std::chrono::steady_clock::time_point loaded;
    std::chrono::steady_clock::time_point checked;
  };

  HRESULT Load(const std::string& path, Entry& entry, std::string* error);  // lock_ held

  std::chrono::milliseconds checkInterval_;
  std::chrono::milliseconds lifespan_;
  MonotonicClock clock_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace platform::framework

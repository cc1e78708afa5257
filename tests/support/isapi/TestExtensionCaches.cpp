// The request framework's caches inside the test extension, swept by the framework's worker
// thread as the real extension sweeps them, so a host test can watch a library's idle unload and
// a cache entry's expiry happen inside a running host when it moves the process clock.
#include "tests/support/isapi/TestExtensionCaches.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "platform/framework/DllCache.h"
#include "platform/framework/FileCache.h"
#include "platform/framework/WorkerThread.h"
#include "platform/win32/FileTime.h"

namespace {

// A file cache that counts its destroyed entries (it owns no files).
class CountingFileCache final : public platform::framework::CFileCache {
 public:
  ~CountingFileCache() override { Stop(); }
  int Destroyed() const { return destroyed_.load(); }

 protected:
  void OnDestroyEntry(const Entry&) override { destroyed_.fetch_add(1); }

 private:
  std::atomic<int> destroyed_{0};
};

// The worker thread's timer client of the file cache.
class FileCacheSweep final : public platform::framework::IWorkerThreadClient {
 public:
  explicit FileCacheSweep(platform::framework::CFileCache& cache) : cache_(cache) {}
  HRESULT Execute(DWORD_PTR, HANDLE) override {
    cache_.Sweep();
    return S_OK;
  }
  HRESULT CloseHandle(HANDLE) override { return S_OK; }

 private:
  platform::framework::CFileCache& cache_;
};

// Member order is destruction order in reverse: the worker thread stops first.
struct Caches {
  platform::framework::CDllCache dlls;  // the framework's 600000 ms idle timeout, process clock
  CountingFileCache files;              // the system's UTC clock (which the process clock moves)
  FileCacheSweep fileSweep{files};
  platform::framework::CWorkerThread worker;
};

std::mutex cachesLock;
std::unique_ptr<Caches> caches;

// Sweep intervals: short, so a test sees the sweep soon after it moved the clock.
constexpr DWORD kSweepMs = 200;

Caches* Started() {
  if (caches) return caches.get();
  auto made = std::make_unique<Caches>();
  HANDLE timer = nullptr;
  if (FAILED(made->worker.Initialize()) || FAILED(made->worker.AddTimer(kSweepMs, &made->dlls, 0, &timer)) ||
      FAILED(made->worker.AddTimer(kSweepMs, &made->fileSweep, 0, &timer))) {
    return nullptr;
  }
  caches = std::move(made);
  return caches.get();
}

bool Loaded(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace

std::string CacheProbe(const std::string& step, const std::string& library) {
  std::lock_guard<std::mutex> lock(cachesLock);
  Caches* c = Started();
  if (c == nullptr) return "no worker thread";
  if (step == "start") {
    HMODULE module = nullptr;
    if (FAILED(c->dlls.Load(library.c_str(), &module))) return "load failed";
    c->dlls.Release(module);  // idle from now on
    FILETIME now;
    GetSystemTimeAsFileTime(now);
    // One minute to live.
    FILETIME expiry = UInt64ToFileTime(FileTimeToUInt64(now) + 60ull * 10'000'000ull);
    if (FAILED(c->files.AddFile("probe", library.c_str(), &expiry, nullptr, nullptr))) return "add failed";
    return "started";
  }
  HCACHEITEM item = nullptr;
  bool found = SUCCEEDED(c->files.LookupFile("probe", &item));
  if (found) c->files.ReleaseFile(item);
  return "loaded=" + std::to_string(Loaded(library) ? 1 : 0) + " entry=" + std::to_string(found ? 1 : 0) +
         " destroyed=" + std::to_string(c->files.Destroyed());
}

void StopCacheProbe() {
  std::lock_guard<std::mutex> lock(cachesLock);
  if (!caches) return;
  caches->worker.Shutdown();
  caches->files.Stop();
  caches->dlls.Stop();
  caches.reset();
}

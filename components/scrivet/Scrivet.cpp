// The logging library: one shared lock per log name.
#include "abi/Scrivet.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A lock for one log: a mutex for this process's threads and, when asked for, an advisory
// file lock for other processes. Not re-entrant, like every lock of the system.
class SharedLogLock final : public ISync {
 public:
  explicit SharedLogLock(int fd) : fd_(fd) {}
  ~SharedLogLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Lock() override {
    mutex_.lock();
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    held_.store(true, std::memory_order_release);
  }
  void Unlock() override {
    if (!held_.load(std::memory_order_acquire)) return;
    held_.store(false, std::memory_order_release);
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    mutex_.unlock();
  }
  std::int32_t TryLock() override {
    if (!mutex_.try_lock()) return 0;
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      mutex_.unlock();
      return 0;
    }
    held_.store(true, std::memory_order_release);
    return 1;
  }

 private:
  std::mutex mutex_;
  // Written only by the holder; lets a second Unlock after one Lock do nothing.
  std::atomic<bool> held_{false};
  int fd_;
};

std::string Fold(const char* name) {
  std::string folded = name != nullptr ? name : "";
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// <root>/var/, where <root> is three levels above this library ("<root>/Common Files/bin/").
std::filesystem::path VarFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&VarFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::filesystem::path self = std::filesystem::absolute(info.dli_fname);
  std::filesystem::path root = self.parent_path().parent_path().parent_path();
  return root / "var";
}

int OpenLockFile(const std::string& key) {
  std::filesystem::path folder = VarFolder();
  if (folder.empty()) return -1;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the folded name
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "scrivet-%016llx.lock", static_cast<unsigned long long>(hash));
  // Created private when missing; an existing one is left to the settings start-up, which
  // narrows a var open to others and reports it (this library cannot log).
  ::mkdir(folder.c_str(), 0700);
  int fd = ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  return fd;
}

struct Locks {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<SharedLogLock>> byName;
};

Locks& TheLocks() {
  static Locks* locks = new Locks;  // never destroyed: records may point at its locks during exit
  return *locks;
}

BOOL HandOut(const std::string& key, LogControlRecord* control, int option) {
  if (control == nullptr) return FALSE;
  std::string mapKey = (option != 0 ? "x:" : "p:") + key;
  Locks& locks = TheLocks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  auto it = locks.byName.find(mapKey);
  if (it == locks.byName.end()) {
    int fd = option != 0 ? OpenLockFile(key) : -1;
    it = locks.byName.emplace(mapKey, std::make_unique<SharedLogLock>(fd)).first;
  }
  control->lock.store(it->second.get());
  return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetProductCS(const char* logName, LogControlRecord* control,
                                                                   int option) {
  try {
    return HandOut("product:" + Fold(logName), control, option);
  } catch (...) {
    return FALSE;
  }
}

extern "C" __attribute__((visibility("default"))) BOOL GetGeneralCS(LogControlRecord* control, int option) {
  try {
    return HandOut("general", control, option);
  } catch (...) {
    return FALSE;
  }
}

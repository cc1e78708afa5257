/*
 * Keeps the script hash in step with the registry. Init loads or creates the hash and reads the
 * interval; later Refresh calls repeat both steps once enough minutes have passed. The time of the
 * last read, the interval and the initialised flag are atomics, so Refresh can decide without a
 * lock that nothing is due. A due refresh goes through LoadOrCreateHash, which holds the manager's
 * lock across the registry work and hands the result to the decorator.
 */
#include "filter/pipeline/CCachedScriptManager.h"

#include <chrono>
#include <cstring>

#include "platform/registry/Registry.h"

CCachedScriptManager::Clock CCachedScriptManager::SystemClock() {
  return Clock{[] {
                 return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
               },
               [](ScriptHashTime& local) {
                 local = LocalScriptHashTime();
                 return true;
               }};
}

namespace {

// A clock without a local function and one that returns false are treated alike: both lead to the
// hash for no local time.
std::string HashOf(const CCachedScriptManager::Clock& clock) {
  ScriptHashTime local{};
  bool known = clock.local && clock.local(local);
  return MakeScriptHash(known ? &local : nullptr);
}

// The key opened with `access` in the 64-bit view; nullptr and the error when it fails.
LONG OpenSetupKey(REGSAM access, HKEY& key) {
  key = nullptr;
  return RegOpenKeyEx(HKEY_LOCAL_MACHINE, CCachedScriptManager::kKey, 0, access | KEY_WOW64_64KEY, &key);
}

}  // namespace

// The hash is made from m_Clock, not from the parameter, which has been moved from by then. This
// relies on m_Clock being declared before m_Decorator.
CCachedScriptManager::CCachedScriptManager(Clock clock) : m_Clock(std::move(clock)), m_Decorator(HashOf(m_Clock)) {}

CCachedScriptManager::~CCachedScriptManager() = default;

std::string CCachedScriptManager::CreateHash() { return HashOf(m_Clock); }

DWORD CCachedScriptManager::LoadOrCreateHash(int* created) {
  if (created) *created = 0;
  CSyncLock lock(m_Lock);
  HKEY key = nullptr;
  LONG error = OpenSetupKey(KEY_READ, key);
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);

  char buffer[CCachedScriptDecorator::kHashLength + 1] = {};
  DWORD size = sizeof(buffer);
  DWORD type = REG_NONE;
  error = RegQueryValueEx(key, kHashValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  // The order of the tests matters: a registry string need not end in a null, so the size and the
  // last byte are checked before strlen runs. A stored "ABCDE" with its null has size 6 and
  // passes; a longer value does not fit the buffer, so the query fails and the value is replaced.
  bool usable = error == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 1 &&
                size <= sizeof(buffer) && buffer[size - 1] == '\0' &&
                std::strlen(buffer) == CCachedScriptDecorator::kHashLength;
  if (usable) {
    RegCloseKey(key);
    m_Decorator.SetHash(buffer);
    return ERROR_SUCCESS;
  }

  std::string hash = CreateHash();
  RegCloseKey(key);
  error = OpenSetupKey(KEY_WRITE, key);
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);
  // The size includes the closing null, which the check above demands when the value is read back.
  error = RegSetValueEx(key, kHashValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(hash.c_str()),
                        static_cast<DWORD>(hash.size() + 1));
  RegCloseKey(key);
  if (error == ERROR_SUCCESS) {
    m_Decorator.SetHash(hash);
    if (created) *created = 1;
  }
  return static_cast<DWORD>(error);
}

void CCachedScriptManager::ReadRefreshInterval() {
  HKEY key = nullptr;
  if (OpenSetupKey(KEY_READ, key) != ERROR_SUCCESS) return;
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = REG_NONE;
  LONG error = RegQueryValueEx(key, kIntervalValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A DWORD above the largest interval the member holds counts as that largest interval.
  if (error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value >= 1) {
    // Without the cap, 0x80000000 would become a negative interval and make each Refresh due.
    m_nRefreshInterval.store(value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(value),
                             std::memory_order_relaxed);
  }
}

DWORD CCachedScriptManager::Init() {
  // Set before the first load so that the interval counts from the start and not from the clock's
  // zero point.
  m_nLastRead.store(m_Clock.now(), std::memory_order_relaxed);
  DWORD result = LoadOrCreateHash(nullptr);
  ReadRefreshInterval();
  m_bInitialized.store(true, std::memory_order_release);
  return result;
}

DWORD CCachedScriptManager::Refresh(int* created) {
  if (created) *created = 0;
  std::int64_t now = m_Clock.now();
  std::int64_t last = m_nLastRead.load(std::memory_order_relaxed);
  // The division drops the started minute: with an interval of 15, 959 seconds give 15 and nothing
  // happens, while 960 give 16 and the refresh is due.
  if ((now - last) / 60 <= m_nRefreshInterval.load(std::memory_order_relaxed)) return ERROR_SUCCESS;
  // One caller moves the last read on and refreshes; a caller that lost sees it moved.
  if (!m_nLastRead.compare_exchange_strong(last, now, std::memory_order_relaxed)) return ERROR_SUCCESS;
  // The last read has already moved on, so after a failed load the next try waits a full interval.
  DWORD result = LoadOrCreateHash(created);
  ReadRefreshInterval();
  return result;
}

CCachedScriptManager* GetCachedScriptManager() {
  static CCachedScriptManager manager;
  return &manager;
}

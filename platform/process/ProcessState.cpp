#include "platform/process/ProcessState.h"

#include "platform/com/Unknown.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::process {
namespace {

// Every registry key and thread token a request opens and closes passes through here, from
// every serving thread at once: one lock for the whole table made them queue behind each other.
// The table is split into shards by handle value, each with a reader-writer lock: a lookup
// shares its shard's lock, and opening or closing a handle locks one shard alone.
struct HandleShard {
  alignas(64) std::shared_mutex mutex;  // its own cache line: shards do not slow each other
  std::unordered_map<std::uintptr_t, ObjectPtr> objects;
};

struct HandleTable {
  static constexpr std::size_t kShards = 16;
  std::array<HandleShard, kShards> shards;
  std::atomic<std::uintptr_t> next{0x100};  // multiples of 4, like real handle values
  std::atomic<std::size_t> count{0};        // changed under the shard's lock

  // Consecutive handles land in consecutive shards (values are multiples of 4).
  HandleShard& ShardOf(std::uintptr_t value) { return shards[(value >> 2) % kShards]; }
};

struct Account {
  std::string name;
  std::string domain;
  int use = 0;
};

struct Accounts {
  std::mutex mutex;
  std::map<std::string, Account> bySid;
};

struct ClockWaiter {
  std::uint64_t id;
  std::mutex* mutex;
  std::condition_variable* wake;
};

struct Clock {
  std::atomic<std::uint64_t> skew{0};
  std::mutex advanceMutex;  // one AdvanceClock at a time; held while waiters are woken
  std::mutex listMutex;     // guards waiters and lastId; never held while taking another lock
  std::vector<ClockWaiter> waiters;
  std::uint64_t lastId = 0;
};

struct Shared {
  HandleTable handles;
  std::atomic<std::uint64_t> registryGeneration{0};
  Clock clock;
  std::mutex processTokenMutex;
  ObjectPtr processToken;
  std::atomic<std::uint64_t> nextTokenId{0x10000};
  // Low values are the well-known ones (privileges, system logon sessions); start far above
  // them and above the token ids so the kinds never meet in a log.
  std::atomic<std::uint64_t> nextLuid{0x100000000ull};
  Accounts accounts;
  std::mutex sinkMutex;
  std::shared_ptr<platform::eventlog::EventSink> sink;
  // The helper groups alive, each with whether EndConversions killed it; a leaf lock.
  std::mutex helperMutex;
  std::map<int, bool> helperGroups;
  bool endingConversions = false;  // under helperMutex
  std::atomic<bool> ending{false};  // its copy, read without the lock
};

// Never destroyed: handles may close and events may be written from other static destructors.
Shared& State() {
  static Shared* shared = new Shared;
  return *shared;
}

struct PerThread {
  DWORD lastError = 0;
  ObjectPtr token;
  Apartment apartment;
  platform::com::IUnknown* errorObject = nullptr;  // one reference, owned

  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  // Released in the body, while the other members still live: the object's Release runs its
  // module's code, which may read this thread's state or even set a new error object.
  ~PerThread() {
    while (platform::com::IUnknown* object = std::exchange(errorObject, nullptr)) object->Release();
  }
};
thread_local PerThread t_thread;

}  // namespace

HANDLE InsertHandle(ObjectPtr object) {
  if (!object) return nullptr;
  HandleTable& table = State().handles;
  const std::uintptr_t value = table.next.fetch_add(4);
  HandleShard& shard = table.ShardOf(value);
  std::lock_guard<std::shared_mutex> lock(shard.mutex);
  shard.objects.emplace(value, std::move(object));
  table.count.fetch_add(1);
  return reinterpret_cast<HANDLE>(value);
}

ObjectPtr FindHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& table = State().handles;
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  HandleShard& shard = table.ShardOf(value);
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  auto it = shard.objects.find(value);
  return it == shard.objects.end() ? nullptr : it->second;
}

ObjectPtr RemoveHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& table = State().handles;
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  HandleShard& shard = table.ShardOf(value);
  std::lock_guard<std::shared_mutex> lock(shard.mutex);
  auto it = shard.objects.find(value);
  if (it == shard.objects.end()) return nullptr;
  ObjectPtr object = std::move(it->second);
  shard.objects.erase(it);
  table.count.fetch_sub(1);
  return object;
}

std::size_t HandleCount() { return State().handles.count.load(); }

std::uint64_t RegistryGeneration() { return State().registryGeneration.load(std::memory_order_acquire); }
std::uint64_t NoteRegistryChange() { return State().registryGeneration.fetch_add(1, std::memory_order_acq_rel) + 1; }

DWORD ThreadLastError() { return t_thread.lastError; }
void SetThreadLastError(DWORD error) { t_thread.lastError = error; }

ObjectPtr ImpersonationToken() { return t_thread.token; }
void SetImpersonationToken(ObjectPtr token) { t_thread.token = std::move(token); }

void SetProcessToken(ObjectPtr token) {
  Shared& state = State();
  ObjectPtr previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(state.processTokenMutex);
  previous = std::exchange(state.processToken, std::move(token));
}

ObjectPtr ProcessToken(ObjectPtr (*makeBuiltIn)()) {
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.processTokenMutex);
  if (!state.processToken && makeBuiltIn != nullptr) state.processToken = makeBuiltIn();
  return state.processToken;
}

std::uint64_t NextTokenId() { return ++State().nextTokenId; }
std::uint64_t NextLocallyUniqueId() { return State().nextLuid.fetch_add(1); }

void RegisterAccount(const std::string& sid, const std::string& name, const std::string& domain, int use) {
  Accounts& accounts = State().accounts;
  std::lock_guard<std::mutex> lock(accounts.mutex);
  accounts.bySid[sid] = Account{name, domain, use};
}

bool FindAccount(const std::string& sid, std::string& name, std::string& domain, int& use) {
  Accounts& accounts = State().accounts;
  std::lock_guard<std::mutex> lock(accounts.mutex);
  auto it = accounts.bySid.find(sid);
  if (it == accounts.bySid.end()) return false;
  name = it->second.name;
  domain = it->second.domain;
  use = it->second.use;
  return true;
}

void SetEventSink(std::shared_ptr<platform::eventlog::EventSink> sink) {
  Shared& state = State();
  std::shared_ptr<platform::eventlog::EventSink> previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(state.sinkMutex);
  previous = std::exchange(state.sink, std::move(sink));
}

std::shared_ptr<platform::eventlog::EventSink> InstalledEventSink() {
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.sinkMutex);
  return state.sink;
}

Apartment& ThreadApartment() { return t_thread.apartment; }

platform::com::IUnknown* ExchangeThreadErrorObject(platform::com::IUnknown* object) {
  return std::exchange(t_thread.errorObject, object);
}

std::uint64_t ClockSkew() { return State().clock.skew.load(); }

void AdvanceClock(std::uint64_t ms) {
  Clock& clock = State().clock;
  std::lock_guard<std::mutex> advancing(clock.advanceMutex);
  clock.skew += ms;
  std::vector<ClockWaiter> waiters;
  {
    std::lock_guard<std::mutex> list(clock.listMutex);
    waiters = clock.waiters;
  }
  for (const ClockWaiter& waiter : waiters) {
    std::lock_guard<std::mutex> theirs(*waiter.mutex);
    waiter.wake->notify_all();
  }
}

std::uint64_t BeginClockWait(std::mutex* mutex, std::condition_variable* wake) {
  Clock& clock = State().clock;
  std::lock_guard<std::mutex> list(clock.listMutex);
  const std::uint64_t id = ++clock.lastId;
  clock.waiters.push_back(ClockWaiter{id, mutex, wake});
  return id;
}

void EndClockWait(std::uint64_t id) {
  Clock& clock = State().clock;
  // After this no AdvanceClock touches the waiter's mutex or condition variable any more.
  std::lock_guard<std::mutex> advancing(clock.advanceMutex);
  std::lock_guard<std::mutex> list(clock.listMutex);
  std::erase_if(clock.waiters, [id](const ClockWaiter& waiter) { return waiter.id == id; });
}

void EnterHelperGroup(int group) {
  if (group <= 0) return;
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.helperMutex);
  // Started while the conversions end: it goes at once, as the others went.
  const bool end = state.endingConversions;
  state.helperGroups[group] = end;
  if (end) ::kill(-group, SIGKILL);
}

void LeaveHelperGroup(int group) {
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.helperMutex);
  state.helperGroups.erase(group);
}

bool HelperGroupEnded(int group) {
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.helperMutex);
  const auto found = state.helperGroups.find(group);
  return found != state.helperGroups.end() && found->second;
}

std::size_t EndConversions() {
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.helperMutex);
  state.endingConversions = true;
  state.ending.store(true);
  std::size_t killed = 0;
  for (auto& [group, ended] : state.helperGroups) {
    if (ended) continue;
    // The group is still entered, so its leader is not reaped yet: the id names no other group.
    ended = true;
    if (::kill(-group, SIGKILL) == 0) ++killed;
  }
  return killed;
}

void FinishEndingConversions() {
  Shared& state = State();
  std::lock_guard<std::mutex> lock(state.helperMutex);
  state.endingConversions = false;
  state.ending.store(false);
}

bool ConversionsEnding() { return State().ending.load(); }

}  // namespace platform::process

// Performance counters: the framework's counter host and its reader.
//
// A counter host (`CPerfMon`) publishes categories of counters in one named shared-memory block
// per application ("PerfMon\<application name>", mode 0660: owner user and group only). A
// category has an id, a name and a list of counters; every instance of a category owns a
// zero-filled block of the category's size in the shared memory, which the application updates
// in place (through std::atomic_ref: the block is read by other processes while it changes).
//
// The block is self-describing (category, counter and instance tables, then the instance
// blocks), so a reader in another process needs nothing of the application's types: the reader
// (`OpenPerfMon`, `CollectPerfMon`, `ClosePerfMon`) renders it as a text dump, one line per
// category, instance and counter, in registration order:
//
//   category 1 QD Queue Object
//   instance 0 fast
//   counter Queue Counter = 3
//
// Binding by name: a category describes its instance block as named fields (`PerfField`, made
// with QD_PERF_FIELD from the struct member), and every counter names the field it shows, so a
// counter never shows its neighbour's value when the registration order differs from the field
// order. A counter that names no field of its category, or a field of the wrong width, is
// refused at registration. An average counter shows field / base and is left out of the dump
// while its base is zero.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace platform::win32 {
class SharedMemory;
}

namespace platform::framework {

enum class PerfCounterType : std::uint32_t {
  kRaw32 = 1,    // a 32-bit field shown as it is
  kRaw64 = 2,    // a 64-bit field shown as it is
  kAverage = 3,  // field / base (either 32 or 64 bits); skipped while the base is zero
};

// One field of an instance block: its name, its offset and its width (4 or 8 bytes).
struct PerfField {
  std::string name;
  std::size_t offset = 0;
  std::size_t width = 0;
};

// The field of `member` in the standard-layout struct `Type`, called `name`.
#define QD_PERF_FIELD(Type, member, name) \
  ::platform::framework::PerfField { (name), offsetof(Type, member), sizeof(Type::member) }

struct PerfCounterDef {
  std::string name;  // shown in the dump
  std::string help;
  PerfCounterType type = PerfCounterType::kRaw32;
  std::string field;      // the field it shows (empty: the field called like the counter)
  std::string baseField;  // kAverage only: the field it is divided by
};

struct PerfCategoryDef {
  DWORD id = 0;  // unique within the application, not 0
  std::string name;
  std::string help;
  std::size_t blockSize = 0;  // size of one instance block
  std::vector<PerfField> fields;
  std::vector<PerfCounterDef> counters;
};

// Limits of one shared block. Names are printable text without '"' or control characters.
inline constexpr std::size_t kPerfMaxCategories = 16;
inline constexpr std::size_t kPerfMaxCounters = 256;  // over all categories
inline constexpr std::size_t kPerfMaxInstances = 256;
inline constexpr std::size_t kPerfMaxNameLength = 127;
inline constexpr std::size_t kPerfMaxInstanceNameLength = 64;
inline constexpr std::size_t kPerfMaxBlockSize = 4096;
inline constexpr std::size_t kPerfDataCapacity = 256 * 1024;

// The shared-memory name of an application's block: "PerfMon\<appName>", and once the process
// has an install root (platform/config) "@" and a hash of the root after it. Shared memory is
// the machine's: without the root, every install (and every test tree) running the application
// would share one block, each start wiping the counters of the others. The host of an install
// and a reader given the same root find the same block.
std::string PerfMonBlockName(const std::string& appName);

// The counter host. An application derives it, names itself (`GetAppName`) and registers its
// categories in `CreateMap` through `RegisterCategory`. Thread-safe: instances may be created and
// released from any thread; counters are updated by the application without the host.
class CPerfMon {
 public:
  CPerfMon();
  virtual ~CPerfMon();
  CPerfMon(const CPerfMon&) = delete;
  CPerfMon& operator=(const CPerfMon&) = delete;

  virtual std::string GetAppName() const = 0;
  // Registers the categories (after ClearMap). A failure fails Initialize.
  virtual HRESULT CreateMap() = 0;

  // Builds the map and publishes it in the application's shared block, created when missing.
  // An existing block is taken over and rewritten (its earlier instances are gone); one that
  // another user or group owns, or that others may access, is refused
  // (HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)). Initializing twice is E_UNEXPECTED.
  HRESULT Initialize();
  // Unmaps the block; every instance pointer handed out becomes invalid.
  void UnInitialize();
  bool IsInitialized() const;

  // Adds a category to the map. E_INVALIDARG for a bad or duplicate id, a bad name, a block
  // size of 0 or over kPerfMaxBlockSize, a field outside the block or not aligned to its width,
  // a counter whose field (or base) is not a field of the category or has the wrong width
  // (4 for kRaw32, 8 for kRaw64); E_OUTOFMEMORY past the limits. Nothing is added on failure.
  // Only before Initialize (E_UNEXPECTED after).
  HRESULT RegisterCategory(const PerfCategoryDef& category);
  void ClearMap();

  // Makes instance `number` of category `categoryId`, called `name`, and hands out its zeroed
  // block (suitably aligned for 64-bit fields). E_INVALIDARG for an unknown category, a bad name,
  // or a (category, number) or (category, name) already in use; E_OUTOFMEMORY when the block is
  // full; E_UNEXPECTED before Initialize. A released instance's slot is reused.
  HRESULT CreateInstance(DWORD categoryId, DWORD number, const std::string& name, void** block);
  template <class T>
  HRESULT CreateInstance(DWORD categoryId, DWORD number, const std::string& name, T** block) {
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
    *block = nullptr;
    if (CategoryBlockSize(categoryId) != sizeof(T)) return E_INVALIDARG;
    void* raw = nullptr;
    HRESULT hr = CreateInstance(categoryId, number, name, &raw);
    if (hr == S_OK) *block = static_cast<T*>(raw);
    return hr;
  }
  // Removes the instance whose block this is. E_INVALIDARG for anything else.
  HRESULT ReleaseInstance(void* block);

  // The registered block size of a category; 0 when unknown.
  std::size_t CategoryBlockSize(DWORD categoryId) const;

 private:
  struct Category {
    PerfCategoryDef def;
    std::vector<std::size_t> fieldOf;  // per counter: index into def.fields
    std::vector<std::size_t> baseOf;   // per counter (kAverage): index into def.fields
  };
  mutable std::mutex mutex_;  // guards everything below; taken alone
  std::vector<Category> map_;
  std::unique_ptr<platform::win32::SharedMemory> region_;
  char* view_ = nullptr;
};

// The framework's request statistics: what the request entry counts. Kept in the process until
// `Initialize` publishes them as an instance of a host's category (one the host registered with
// RequestStatsCategory in its map); counted with atomic operations from any thread.
struct RequestStatsBlock {
  std::uint32_t received;  // requests that reached the request entry
  std::uint32_t finished;  // requests released, answered or not
  std::uint32_t failed;    // finished without an answer
  std::uint32_t active;    // received and not yet finished
  std::uint32_t peak;      // the most ever active at once
  std::uint32_t reserved;
  std::uint64_t responseSum;  // milliseconds from receipt to release, over the finished ones
};

// The category of the request statistics, with id `id`: "Requests Received", "Requests Finished",
// "Requests Failed", "Requests Active", "Peak Requests Active" and "Average Response Time"
// (skipped while nothing finished).
PerfCategoryDef RequestStatsCategory(DWORD id);

class CPerfMonRequestStats {
 public:
  CPerfMonRequestStats();
  ~CPerfMonRequestStats();
  CPerfMonRequestStats(const CPerfMonRequestStats&) = delete;
  CPerfMonRequestStats& operator=(const CPerfMonRequestStats&) = delete;

  // Moves the counts into a new instance `name` of category `categoryId` of the initialized
  // `host` (the counts so far are carried over); called before requests flow. The host's CreateInstance result on failure; the
  // counts stay in the process then. E_UNEXPECTED when already published.
  HRESULT Initialize(CPerfMon& host, DWORD categoryId, const std::string& name);
  // Takes the counts back into the process and releases the instance. Called once the request
  // threads have stopped, before the host is uninitialized.
  void Uninitialize();

  void OnRequestReceived();
  // One request released after `milliseconds`; `answered` false counts it as failed too.
  void OnRequestFinished(DWORD milliseconds, bool answered);
  RequestStatsBlock Read() const;

 private:
  std::mutex mutex_;  // guards host_ and the moves between the blocks; taken alone
  RequestStatsBlock local_{};
  std::atomic<RequestStatsBlock*> block_;
  CPerfMon* host_ = nullptr;
};

// The reader: what the three counter exports do. Each opens the application's block read-only
// in spirit (it never writes to it) and renders it; every offset is checked against the block.
class PerfMonReader {
 public:
  PerfMonReader();
  ~PerfMonReader();
  PerfMonReader(const PerfMonReader&) = delete;
  PerfMonReader& operator=(const PerfMonReader&) = delete;

  // Opens the block of `appName`. ERROR_FILE_NOT_FOUND when no host published it,
  // ERROR_ACCESS_DENIED for a block of another user or group, ERROR_INVALID_DATA when it is not
  // a counter block.
  DWORD Open(const std::string& appName);
  // Renders the block as it is now into `dump` (replacing it). ERROR_INVALID_HANDLE when not open,
  // ERROR_INVALID_DATA when the block no longer holds a valid map.
  DWORD Collect(std::string& dump) const;
  void Close();

 private:
  std::unique_ptr<platform::win32::SharedMemory> region_;
  char* view_ = nullptr;
  std::size_t size_ = 0;
};

// The three counter exports over one process-wide reader (ERROR_SUCCESS on success).
// OpenPerfMon opens (or reopens) the block of `appName`; CollectPerfMon refreshes `dump`;
// ClosePerfMon closes it.
DWORD OpenPerfMon(const std::string& appName);
DWORD CollectPerfMon(std::string& dump);
DWORD ClosePerfMon();

}  // namespace platform::framework

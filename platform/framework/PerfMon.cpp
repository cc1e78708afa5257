/*
 * Publishes performance counters from a host through a fixed-layout shared memory block and
 * renders them as text for a reader. CPerfMon collects category definitions, writes them as tables
 * into the block, marks it ready and then hands out zeroed data blocks for instances.
 * CPerfMonRequestStats counts requests with atomic operations in such a block, or in a local one
 * while it has no host. PerfMonReader maps the same block by name and walks the tables, taking the
 * instances marked live. Release stores by the host pair with acquire loads in the reader.
 */
#include "platform/framework/PerfMon.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LogFileIo.h"

namespace platform::framework {

using platform::win32::SharedMemory;

namespace {

// The shared block: header, category table, counter table, instance table, then the instance
// blocks. Fixed-size records so that a reader needs nothing but this layout; every text is
// NUL-terminated inside its array.
constexpr char kMagic[8] = {'Q', 'D', 'P', 'E', 'R', 'F', '1', '\0'};
// One byte more than the longest valid name, for the NUL.
constexpr std::size_t kNameField = kPerfMaxNameLength + 1;

// The ready word gates the rest: Collect does not look at the tables until it reads 1 there.
struct BlockHeader {
  char magic[8];
  std::uint32_t size;  // of the region
  std::uint32_t categoryCount;
  std::uint32_t counterCount;
  std::uint32_t instanceSlots;  // published with release after the slot is written
  std::uint32_t dataOffset;
  std::uint32_t dataUsed;  // written by the host only
  std::uint32_t ready;     // 1 once the map is complete (release)
  std::uint32_t reserved;
};

// The counters of all categories share one table; firstCounter and counterCount mark this
// category's run in it.
struct CategoryRecord {
  std::uint32_t id;
  std::uint32_t blockSize;
  std::uint32_t firstCounter;
  std::uint32_t counterCount;
  char name[kNameField];
};

// The base fields are filled for kAverage counters only and stay zero for the others, because
// Initialize clears the tables first.
struct CounterRecord {
  std::uint32_t type;
  std::uint32_t offset;
  std::uint32_t width;
  std::uint32_t baseOffset;
  std::uint32_t baseWidth;
  std::uint32_t reserved;
  char name[kNameField];
};

// Zero is the free state, so a cleared table holds free slots. A slot goes from free to live to
// released, and from released back to live when it is reused.
enum InstanceState : std::uint32_t { kSlotFree = 0, kSlotLive = 1, kSlotReleased = 2 };

// dataOffset counts from the start of the region, not of the data area, so the view plus
// dataOffset is the instance's block.
struct InstanceRecord {
  std::uint32_t state;  // InstanceState, changed with release
  std::uint32_t categoryIndex;
  std::uint32_t number;
  std::uint32_t dataOffset;
  char name[kPerfMaxInstanceNameLength + 8];
};

// Rounds up to a multiple of `to`: 70 to 64 gives (70 + 63) / 64 * 64 = 128, while 64 stays 64.
constexpr std::size_t AlignUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// The table positions come from the maximum counts, not from the registered ones, so host and
// reader agree on them without exchanging offsets. Changing a limit or a record moves everything
// behind it.
constexpr std::size_t kCategoriesAt = AlignUp(sizeof(BlockHeader), 64);
constexpr std::size_t kCountersAt = AlignUp(kCategoriesAt + kPerfMaxCategories * sizeof(CategoryRecord), 64);
constexpr std::size_t kInstancesAt = AlignUp(kCountersAt + kPerfMaxCounters * sizeof(CounterRecord), 64);
constexpr std::size_t kDataAt = AlignUp(kInstancesAt + kPerfMaxInstances * sizeof(InstanceRecord), 64);
constexpr std::size_t kRegionSize = kDataAt + kPerfDataCapacity;

// The const_cast is there because atomic_ref is built over a non-const object; the word is only
// read.
std::uint32_t LoadAcquire(const std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_acquire);
}
void StoreRelease(std::uint32_t& word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}

// Control characters are refused because Collect writes one item per line, and a line feed in a
// name would split its line. Bytes from 0x80 up pass, so UTF-8 names are accepted.
bool ValidName(const std::string& name, std::size_t maxLength) {
  if (name.empty() || name.size() > maxLength) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '"';
  });
}

// Clears the whole array first, so a reused slot keeps nothing of a longer earlier name, and
// copies at most capacity - 1 bytes, so a NUL remains at the end.
void CopyName(char* to, std::size_t capacity, const std::string& name) {
  std::memset(to, 0, capacity);
  std::memcpy(to, name.data(), std::min(name.size(), capacity - 1));
}

// strnlen keeps the read inside the array even when the shared bytes hold no NUL.
std::string ReadName(const char* from, std::size_t capacity) { return std::string(from, ::strnlen(from, capacity)); }

BlockHeader& Header(char* view) { return *reinterpret_cast<BlockHeader*>(view); }
CategoryRecord* Categories(char* view) { return reinterpret_cast<CategoryRecord*>(view + kCategoriesAt); }
CounterRecord* Counters(char* view) { return reinterpret_cast<CounterRecord*>(view + kCountersAt); }
InstanceRecord* Instances(char* view) { return reinterpret_cast<InstanceRecord*>(view + kInstancesAt); }

const PerfField* FindField(const PerfCategoryDef& def, const std::string& name, std::size_t& index) {
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (def.fields[i].name == name) {
      index = i;
      return &def.fields[i];
    }
  }
  return nullptr;
}

// A field of `width` bytes at `offset` of a block of `blockSize` bytes in the data area; the
// value is read atomically (the host changes it while a reader renders it).
bool ReadField(char* view, std::size_t regionSize, std::size_t blockAt, std::size_t blockSize, std::size_t offset,
               std::size_t width, std::uint64_t& value) {
  // The width is checked first because the remainder divides by it. Comparing with blockSize -
  // offset cannot wrap, as offset is already known to be no larger: in a block of 16, width 8 fits
  // at offset 8 but not at 16.
  if ((width != 4 && width != 8) || offset % width != 0 || offset > blockSize || width > blockSize - offset) return false;
  std::size_t at = blockAt + offset;
  // The same test for the absolute position: the field must lie behind the tables, inside the
  // mapped region and on its natural alignment, which atomic_ref needs.
  if (at < kDataAt || at > regionSize || width > regionSize - at || at % width != 0) return false;
  if (width == 4) {
    value = std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(view + at)).load(std::memory_order_relaxed);
  } else {
    value = std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(view + at)).load(std::memory_order_relaxed);
  }
  return true;
}

}  // namespace

// Host and reader both build the name here, so they meet only when they see the same install root.
// Different roots give different suffixes in practice, which keeps two installations with the same
// application name apart.
std::string PerfMonBlockName(const std::string& appName) {
  std::string name = "PerfMon\\" + appName;
  const std::string root = platform::config::InstallRoot().string();
  if (root.empty()) return name;
  // FNV-1a: the same text in every process and build.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : root) hash = (hash ^ c) * 0x100000001b3ull;
  char text[20];
  std::snprintf(text, sizeof text, "@%016llx", static_cast<unsigned long long>(hash));
  return name + text;
}

// ----- the host -----

CPerfMon::CPerfMon() = default;

CPerfMon::~CPerfMon() { UnInitialize(); }

bool CPerfMon::IsInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_ != nullptr;
}

// Does nothing while the block is up, because CreateInstance matches positions in map_ with the
// category table already written there.
void CPerfMon::ClearMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_ == nullptr) map_.clear();
}

std::size_t CPerfMon::CategoryBlockSize(DWORD categoryId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Category& category : map_) {
    if (category.def.id == categoryId) return category.def.blockSize;
  }
  return 0;
}

// Checks the whole definition before the push_back at the end, so a refused category leaves map_
// as it was. Registration is closed once the block is up, since the tables are written only in
// Initialize.
HRESULT CPerfMon::RegisterCategory(const PerfCategoryDef& def) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_ != nullptr) return E_UNEXPECTED;
  if (def.id == 0 || !ValidName(def.name, kPerfMaxNameLength) || def.blockSize == 0 ||
      def.blockSize > kPerfMaxBlockSize) {
    return E_INVALIDARG;
  }
  std::size_t counters = 0;
  for (const Category& category : map_) {
    if (category.def.id == def.id || category.def.name == def.name) return E_INVALIDARG;
    // The counter limit applies to all categories together, because they share one table.
    counters += category.def.counters.size();
  }
  if (map_.size() >= kPerfMaxCategories || counters + def.counters.size() > kPerfMaxCounters) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    const PerfField& field = def.fields[i];
    if (field.name.empty() || (field.width != 4 && field.width != 8) || field.offset % field.width != 0 ||
        field.offset > def.blockSize || field.width > def.blockSize - field.offset) {
      return E_INVALIDARG;
    }
    for (std::size_t j = 0; j < i; ++j) {
      // FindField returns the first match, so a second field of the same name could not be
      // reached.
      if (def.fields[j].name == field.name) return E_INVALIDARG;
    }
  }
  Category category{def, {}, {}};
  for (const PerfCounterDef& counter : def.counters) {
    if (!ValidName(counter.name, kPerfMaxNameLength)) return E_INVALIDARG;
    // fieldOf has one entry for each counter accepted so far, so this compares with the earlier
    // counters only.
    for (std::size_t known = 0; known < category.fieldOf.size(); ++known) {
      if (def.counters[known].name == counter.name) return E_INVALIDARG;
    }
    std::size_t fieldIndex = 0;
    // A counter without a field name reads the field that has the counter's own name.
    const PerfField* field = FindField(def, counter.field.empty() ? counter.name : counter.field, fieldIndex);
    if (field == nullptr) return E_INVALIDARG;
    std::size_t baseIndex = 0;
    switch (counter.type) {
      case PerfCounterType::kRaw32:
        // Raw counters need a field of exactly their width; an average takes either width for its
        // sum and its base.
        if (field->width != 4) return E_INVALIDARG;
        break;
      case PerfCounterType::kRaw64:
        if (field->width != 8) return E_INVALIDARG;
        break;
      case PerfCounterType::kAverage:
        if (FindField(def, counter.baseField, baseIndex) == nullptr) return E_INVALIDARG;
        break;
      default:
        return E_INVALIDARG;
    }
    // Both lists grow together and stay parallel to def.counters. For raw counters baseOf holds a
    // 0 that is not read.
    category.fieldOf.push_back(fieldIndex);
    category.baseOf.push_back(baseIndex);
  }
  map_.push_back(std::move(category));
  return S_OK;
}

// Drops the categories registered so far and has CreateMap register them anew, then writes the
// block. The mutex is not held across CreateMap, because RegisterCategory locks it itself and a
// std::mutex cannot be locked twice by one thread.
HRESULT CPerfMon::Initialize() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (view_ != nullptr) return E_UNEXPECTED;
  }
  ClearMap();
  HRESULT hr = CreateMap();
  // Only S_OK counts as success: a failure code is passed on, and another success code such as
  // S_FALSE becomes E_FAIL.
  if (hr != S_OK) return hr < 0 ? hr : E_FAIL;
  std::string appName = GetAppName();
  if (!ValidName(appName, kPerfMaxNameLength)) return E_INVALIDARG;

  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because another thread may have finished Initialize while the mutex was free.
  if (view_ != nullptr) return E_UNEXPECTED;
  bool created = false;
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<SharedMemory> region = SharedMemory::OpenOrCreate(PerfMonBlockName(appName), kRegionSize, created,
                                                                    error);
  if (region == nullptr) return HRESULT_FROM_WIN32(error);
  if (region->RegionSize() < kRegionSize) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);  // a smaller block of an older layout
  char* view = region->Map(kRegionSize);
  if (view == nullptr) return E_OUTOFMEMORY;

  // A block left by an earlier host is taken over: readers see it as not ready until the new
  // map is complete.
  StoreRelease(Header(view).ready, 0);
  // Starts behind the header, so this clearing does not touch the ready word; the header fields
  // are set one by one below.
  std::memset(view + sizeof(BlockHeader), 0, kRegionSize - sizeof(BlockHeader));
  BlockHeader& header = Header(view);
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.size = static_cast<std::uint32_t>(kRegionSize);
  header.categoryCount = static_cast<std::uint32_t>(map_.size());
  header.dataOffset = static_cast<std::uint32_t>(kDataAt);
  header.dataUsed = 0;
  StoreRelease(header.instanceSlots, 0);
  std::uint32_t counterIndex = 0;
  for (std::size_t c = 0; c < map_.size(); ++c) {
    const Category& category = map_[c];
    CategoryRecord& record = Categories(view)[c];
    record.id = category.def.id;
    record.blockSize = static_cast<std::uint32_t>(category.def.blockSize);
    // With six counters in the first category and three in the second, firstCounter is 0 and then
    // 6, and counterCount in the header ends as 9.
    record.firstCounter = counterIndex;
    record.counterCount = static_cast<std::uint32_t>(category.def.counters.size());
    CopyName(record.name, sizeof record.name, category.def.name);
    for (std::size_t k = 0; k < category.def.counters.size(); ++k) {
      const PerfCounterDef& counter = category.def.counters[k];
      const PerfField& field = category.def.fields[category.fieldOf[k]];
      CounterRecord& out = Counters(view)[counterIndex++];
      out.type = static_cast<std::uint32_t>(counter.type);
      out.offset = static_cast<std::uint32_t>(field.offset);
      out.width = static_cast<std::uint32_t>(field.width);
      if (counter.type == PerfCounterType::kAverage) {
        const PerfField& base = category.def.fields[category.baseOf[k]];
        out.baseOffset = static_cast<std::uint32_t>(base.offset);
        out.baseWidth = static_cast<std::uint32_t>(base.width);
      }
      CopyName(out.name, sizeof out.name, counter.name);
    }
  }
  header.counterCount = counterIndex;
  // Must come after all table writes: a reader that loads 1 here with acquire also sees the
  // complete tables.
  StoreRelease(header.ready, 1);
  // The members are set last, so each earlier return leaves the object uninitialized.
  region_ = std::move(region);
  view_ = view;
  return S_OK;
}

// Blocks handed out by CreateInstance lie in this region, so their users must be finished before
// this call. map_ stays, and CategoryBlockSize keeps answering until the next Initialize.
void CPerfMon::UnInitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  view_ = nullptr;
  region_.reset();
}

// Number and name must each be unique among the live instances of the category. A released slot of
// the same category is reused before a new one is taken from the table and the data area.
HRESULT CPerfMon::CreateInstance(DWORD categoryId, DWORD number, const std::string& name, void** block) {
  if (block == nullptr) return E_INVALIDARG;
  *block = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_ == nullptr) return E_UNEXPECTED;
  if (!ValidName(name, kPerfMaxInstanceNameLength)) return E_INVALIDARG;
  std::size_t categoryIndex = map_.size();
  for (std::size_t c = 0; c < map_.size(); ++c) {
    if (map_[c].def.id == categoryId) categoryIndex = c;
  }
  if (categoryIndex == map_.size()) return E_INVALIDARG;

  BlockHeader& header = Header(view_);
  InstanceRecord* slots = Instances(view_);
  std::uint32_t used = header.instanceSlots;
  InstanceRecord* slot = nullptr;
  // Runs through all used slots even after finding a reusable one, because a live duplicate may
  // come later.
  for (std::uint32_t i = 0; i < used; ++i) {
    if (slots[i].categoryIndex != categoryIndex) continue;
    if (slots[i].state == kSlotLive) {
      if (slots[i].number == number || ReadName(slots[i].name, sizeof slots[i].name) == name) return E_INVALIDARG;
    } else if (slot == nullptr) {
      slot = &slots[i];  // a released slot of this category: its block has the right size
    }
  }
  // Rounding to 8 keeps the next block aligned for 64-bit fields: a block of 12 bytes takes 16,
  // and the data area itself starts at a multiple of 64.
  std::size_t blockSize = AlignUp(map_[categoryIndex].def.blockSize, 8);
  bool fresh = slot == nullptr;
  if (fresh) {
    // dataUsed does not exceed the capacity, since it grows only after this test, so the
    // subtraction cannot wrap.
    if (used >= kPerfMaxInstances || blockSize > kPerfDataCapacity - header.dataUsed) return E_OUTOFMEMORY;
    slot = &slots[used];
    slot->categoryIndex = static_cast<std::uint32_t>(categoryIndex);
    slot->dataOffset = static_cast<std::uint32_t>(kDataAt + header.dataUsed);
    header.dataUsed += static_cast<std::uint32_t>(blockSize);
  }
  slot->number = number;
  CopyName(slot->name, sizeof slot->name, name);
  char* data = view_ + slot->dataOffset;
  // A reused block still holds the previous instance's counts; they are cleared before the slot
  // turns live.
  std::memset(data, 0, blockSize);
  StoreRelease(slot->state, kSlotLive);
  // A new slot is counted last, so a reader that sees the higher count also sees a filled record.
  if (fresh) StoreRelease(header.instanceSlots, used + 1);
  *block = data;
  return S_OK;
}

// Only the state changes: the slot keeps its data space for the next instance of its category, and
// dataUsed does not shrink. Releasing the same block twice gives E_INVALIDARG, since the slot is
// no longer live.
HRESULT CPerfMon::ReleaseInstance(void* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_ == nullptr || block == nullptr) return E_INVALIDARG;
  InstanceRecord* slots = Instances(view_);
  for (std::uint32_t i = 0; i < Header(view_).instanceSlots; ++i) {
    if (slots[i].state == kSlotLive && view_ + slots[i].dataOffset == block) {
      StoreRelease(slots[i].state, kSlotReleased);
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

// ----- the request statistics -----

PerfCategoryDef RequestStatsCategory(DWORD id) {
  using R = RequestStatsBlock;
  // The response sum is a field without a counter of its own; it only feeds the average. A sum of
  // 600 ms over 4 finished requests shows as 150.
  PerfCategoryDef def;
  def.id = id;
  def.name = "Request Statistics";
  def.help = "Requests received and released by the request entry";
  def.blockSize = sizeof(R);
  def.fields = {QD_PERF_FIELD(R, received, "Requests Received"), QD_PERF_FIELD(R, finished, "Requests Finished"),
                QD_PERF_FIELD(R, failed, "Requests Failed"),     QD_PERF_FIELD(R, active, "Requests Active"),
                QD_PERF_FIELD(R, peak, "Peak Requests Active"),  QD_PERF_FIELD(R, responseSum, "response sum")};
  for (const char* name :
       {"Requests Received", "Requests Finished", "Requests Failed", "Requests Active", "Peak Requests Active"}) {
    // The empty field name makes RegisterCategory look up the field by the counter's name, so
    // these texts must equal the field names above.
    def.counters.push_back({name, name, PerfCounterType::kRaw32, "", ""});
  }
  def.counters.push_back({"Average Response Time", "Milliseconds from receipt to release", PerfCounterType::kAverage,
                          "response sum", "Requests Finished"});
  return def;
}

namespace {
std::atomic_ref<std::uint32_t> Atomic(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field); }
std::atomic_ref<std::uint64_t> Atomic(std::uint64_t& field) { return std::atomic_ref<std::uint64_t>(field); }

// Copies every count of `from` into `to` (which nobody updates yet).
void CopyCounts(RequestStatsBlock& from, RequestStatsBlock& to) {
  // Each value is copied atomically, but the set is not one snapshot: a request may be counted
  // between two copies. A new 32-bit count must be added to this list to be carried over.
  for (auto field : {&RequestStatsBlock::received, &RequestStatsBlock::finished, &RequestStatsBlock::failed,
                     &RequestStatsBlock::active, &RequestStatsBlock::peak}) {
    Atomic(to.*field).store(Atomic(from.*field).load());
  }
  Atomic(to.responseSum).store(Atomic(from.responseSum).load());
}
}  // namespace

// block_ points at local_ from the start, so requests can be counted before Initialize and after
// Uninitialize without a null check.
CPerfMonRequestStats::CPerfMonRequestStats() : block_(&local_) {}

CPerfMonRequestStats::~CPerfMonRequestStats() { Uninitialize(); }

HRESULT CPerfMonRequestStats::Initialize(CPerfMon& host, DWORD categoryId, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (host_ != nullptr) return E_UNEXPECTED;
  RequestStatsBlock* shared = nullptr;
  // The instance number is fixed at 0, so a category of one host can hold only one live statistics
  // object.
  HRESULT hr = host.CreateInstance(categoryId, 0, name, &shared);
  if (hr != S_OK) return hr;
  // Carries over what was counted locally before block_ switches, so the totals continue instead
  // of restarting at zero.
  CopyCounts(local_, *shared);
  block_.store(shared);
  host_ = &host;
  return S_OK;
}

// Switches counting back to local_ and brings the shared totals along. The slot is released last,
// because CreateInstance may then reuse and clear it. The host must still be initialized here, as
// the counts are read from its region.
void CPerfMonRequestStats::Uninitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (host_ == nullptr) return;
  RequestStatsBlock* shared = block_.exchange(&local_);
  CopyCounts(*shared, local_);
  host_->ReleaseInstance(shared);
  host_ = nullptr;
}

void CPerfMonRequestStats::OnRequestReceived() {
  RequestStatsBlock& block = *block_.load();
  Atomic(block.received).fetch_add(1);
  // fetch_add returns the old value, so 1 is added to include this request.
  const std::uint32_t active = Atomic(block.active).fetch_add(1) + 1;
  std::uint32_t peak = Atomic(block.peak).load();
  // Raises the peak only. A failed exchange reloads peak, so with active 5 the loop ends if
  // another thread has meanwhile stored 6.
  while (peak < active && !Atomic(block.peak).compare_exchange_weak(peak, active)) {
  }
}

// A request that was not answered counts as finished and as failed, so its time is part of the
// average too.
void CPerfMonRequestStats::OnRequestFinished(DWORD milliseconds, bool answered) {
  RequestStatsBlock& block = *block_.load();
  Atomic(block.responseSum).fetch_add(milliseconds);
  Atomic(block.finished).fetch_add(1);
  if (!answered) Atomic(block.failed).fetch_add(1);
  std::uint32_t active = Atomic(block.active).load();
  // Stops at zero, so an unmatched call cannot wrap the unsigned count to 4294967295.
  while (active != 0 && !Atomic(block.active).compare_exchange_weak(active, active - 1)) {
  }
}

RequestStatsBlock CPerfMonRequestStats::Read() const {
  RequestStatsBlock copy{};
  CopyCounts(*block_.load(), copy);
  return copy;
}

// ----- the reader -----

PerfMonReader::PerfMonReader() = default;

PerfMonReader::~PerfMonReader() { Close(); }

// Closes the earlier block first, so a failed Open leaves the reader closed. The ready word is
// left to Collect, so a block whose host is still writing its map can already be opened.
DWORD PerfMonReader::Open(const std::string& appName) {
  Close();
  if (!ValidName(appName, kPerfMaxNameLength)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  DWORD error = ERROR_SUCCESS;
  // Size 0: a missing block is not created (OpenOrCreate answers ERROR_INVALID_PARAMETER).
  std::unique_ptr<SharedMemory> region = SharedMemory::OpenOrCreate(PerfMonBlockName(appName), 0, created, error);
  if (region == nullptr) return error == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : error;
  std::size_t size = region->RegionSize();
  // The region must cover all tables in full, since Collect indexes them without further size
  // checks; data fields are checked one by one in ReadField.
  if (size < kDataAt) return ERROR_INVALID_DATA;
  char* view = region->Map(size);
  if (view == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (std::memcmp(Header(view).magic, kMagic, sizeof kMagic) != 0) return ERROR_INVALID_DATA;
  region_ = std::move(region);
  view_ = view;
  size_ = size;
  return ERROR_SUCCESS;
}

void PerfMonReader::Close() {
  view_ = nullptr;
  size_ = 0;
  region_.reset();
}

// The text is built aside and moved into dump at the end, so dump is empty whenever an error is
// returned.
DWORD PerfMonReader::Collect(std::string& dump) const {
  dump.clear();
  if (view_ == nullptr) return ERROR_INVALID_HANDLE;
  char* view = view_;
  const BlockHeader& header = Header(view);
  if (LoadAcquire(header.ready) != 1 || std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return ERROR_INVALID_DATA;
  // The counts come from shared memory, so they are capped at the table sizes to keep each index
  // inside the mapping.
  std::uint32_t categories = std::min<std::uint32_t>(header.categoryCount, kPerfMaxCategories);
  std::uint32_t counters = std::min<std::uint32_t>(header.counterCount, kPerfMaxCounters);
  std::uint32_t slots = std::min<std::uint32_t>(LoadAcquire(header.instanceSlots), kPerfMaxInstances);
  std::string text;
  for (std::uint32_t c = 0; c < categories; ++c) {
    const CategoryRecord& category = Categories(view)[c];
    text += "category " + std::to_string(category.id) + " " + ReadName(category.name, sizeof category.name) + "\n";
    for (std::uint32_t i = 0; i < slots; ++i) {
      const InstanceRecord& instance = Instances(view)[i];
      if (instance.categoryIndex != c || LoadAcquire(instance.state) != kSlotLive) continue;
      text += "instance " + std::to_string(instance.number) + " " + ReadName(instance.name, sizeof instance.name) + "\n";
      // Comparing the difference avoids a sum that could overflow: with firstCounter 6 and
      // counterCount 3, k takes 6, 7 and 8.
      for (std::uint32_t k = category.firstCounter; k < counters && k - category.firstCounter < category.counterCount;
           ++k) {
        const CounterRecord& counter = Counters(view)[k];
        std::uint64_t value = 0;
        if (!ReadField(view, size_, instance.dataOffset, category.blockSize, counter.offset, counter.width, value)) {
          continue;
        }
        if (counter.type == static_cast<std::uint32_t>(PerfCounterType::kAverage)) {
          std::uint64_t base = 0;
          if (!ReadField(view, size_, instance.dataOffset, category.blockSize, counter.baseOffset, counter.baseWidth,
                         base) ||
              base == 0) {
            continue;  // no average over nothing
          }
          // Integer division drops the fraction: 1000 over 3 gives 333.
          value /= base;
        }
        text += "counter " + ReadName(counter.name, sizeof counter.name) + " = " + std::to_string(value) + "\n";
      }
    }
  }
  dump = std::move(text);
  return ERROR_SUCCESS;
}

// ----- the exports -----

namespace {
std::mutex g_readerMutex;  // guards g_reader
PerfMonReader g_reader;
}  // namespace

// The process has one reader, so opening another application replaces the block opened before.
DWORD OpenPerfMon(const std::string& appName) {
  std::lock_guard<std::mutex> lock(g_readerMutex);
  return g_reader.Open(appName);
}

// Holding the mutex for the whole walk keeps ClosePerfMon from dropping the view in the middle of
// it. Without an open block the answer is ERROR_INVALID_HANDLE.
DWORD CollectPerfMon(std::string& dump) {
  std::lock_guard<std::mutex> lock(g_readerMutex);
  return g_reader.Collect(dump);
}

// Succeeds even when nothing is open.
DWORD ClosePerfMon() {
  std::lock_guard<std::mutex> lock(g_readerMutex);
  g_reader.Close();
  return ERROR_SUCCESS;
}

}  // namespace platform::framework

// The per-conversion context of one view request. The extension's view command makes it at intake;
// from then on every stage of that conversion reaches it: the map of commands, the view's entry
// (its retrieve job) and the retrieve thread, the queues, the expiry monitor, and the handler
// library, which reads it through the request record's user data. The extension makes and frees
// every context; the handler library only reads one, so both modules compile this one definition
// (same compiler, same C++ library): keep the fields, their types and their order.
//
// Sharing. The context carries its own count of shares and is destroyed by the Release that
// takes the last one. One share each is held by: the map of commands (from the intake's insert
// until the entry is erased), the request (its user data, until the request is freed), the
// view's queue entry while it is a retrieve job (from the intake until the retrieve worker is
// done with it; the entry itself may live on, without the share) and the expiry monitor (while
// it answers an expired conversion). Hold shares through QuodeckContextRef.
//
// Status. One cell, shared by count with the request's queue entries (which may outlive the
// context): running, canceled, expired, expired-and-answered. It changes only through its four
// named moves (below), each a compare-and-swap that tells its caller whether it won; of several
// threads that try the same move exactly one wins, and only the winner acts on it (the one that
// moves Expired to ExpiredAnswered answers the request with error 63).
//
// Threads. Every field other than the count and the status is written on the intake's thread
// before the context is handed to another thread; afterwards only the retrieval fields
// (localFilePath, retrievalError, retrievalSubError, noKeep) are written, by the one thread that
// runs the retrieve job, before it queues the conversion. The handler library reads them on the
// conversion thread after that; the queue hand-over orders the writes before the reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/win32/Types.h"

class IFileCache;

enum class ContextStatus : std::int32_t {
  Running = 0,          // running or waiting
  Canceled = 1,         // the cancel command stopped it
  Expired = 2,          // it waited longer than the queue expiry
  ExpiredAnswered = 3,  // expired, and the request has been answered (error 63)
};

class ContextStatusCell;

// The cell's four moves, each one function of the extension's (extension/commands/RequestEnds.h,
// where each says who makes it and under which lock): the only code the cell lets change it.
// The handler library only reads a cell.
namespace quodeck::extension {
inline bool CancelRunning(ContextStatusCell& cell) noexcept;
inline bool ExpireListed(ContextStatusCell& cell) noexcept;
inline bool WinExpiryAnswer(ContextStatusCell& cell) noexcept;
inline bool ExpireAroundDownload(ContextStatusCell& cell) noexcept;
}  // namespace quodeck::extension

// The status cell. The only moves are Running -> Canceled (the cancel command), Running ->
// Expired (a queue's expiry check), Expired -> ExpiredAnswered (whoever answers the expired
// request) and Running -> ExpiredAnswered (the retrieve job that finds its own request too old,
// outside every queue, and answers it at once); nothing ever goes back to Running.
class ContextStatusCell {
 public:
  ContextStatus Load() const noexcept { return static_cast<ContextStatus>(value_.load(std::memory_order_acquire)); }

  static constexpr bool IsMove(ContextStatus from, ContextStatus to) noexcept {
    return (from == ContextStatus::Running && to != ContextStatus::Running) ||
           (from == ContextStatus::Expired && to == ContextStatus::ExpiredAnswered);
  }

 private:
  friend bool quodeck::extension::CancelRunning(ContextStatusCell& cell) noexcept;
  friend bool quodeck::extension::ExpireListed(ContextStatusCell& cell) noexcept;
  friend bool quodeck::extension::WinExpiryAnswer(ContextStatusCell& cell) noexcept;
  friend bool quodeck::extension::ExpireAroundDownload(ContextStatusCell& cell) noexcept;

  // Moves the cell from `from` to `to` when it holds `from`; true only for the caller that made
  // the move. False, changing nothing, when the cell holds something else or the pair is no move.
  bool Transition(ContextStatus from, ContextStatus to) noexcept {
    if (!IsMove(from, to)) return false;
    std::int32_t expected = static_cast<std::int32_t>(from);
    return value_.compare_exchange_strong(expected, static_cast<std::int32_t>(to), std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }

  std::atomic<std::int32_t> value_{static_cast<std::int32_t>(ContextStatus::Running)};
};

class QuodeckContextRef;

// The count of a context's shares; changed only by the context's AddRef and Release.
class ContextShareCount {
 public:
  std::int32_t Load() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  friend class QuodeckContext;
  std::atomic<std::int32_t> value_{0};
};

class QuodeckContext {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock the creation time is read from; null: the steady clock.
  using Now = Clock::time_point (*)();

  // A new context with the defaults below, held by the returned reference (one share); an empty
  // reference when memory runs short. Never throws.
  static QuodeckContextRef Create(Now now = nullptr) noexcept;

  QuodeckContext(const QuodeckContext&) = delete;
  QuodeckContext& operator=(const QuodeckContext&) = delete;

  // Adds a share; the count before it.
  std::int32_t AddRef() noexcept { return shares.value_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a share; the count before it. The call that drops the last share (returns 1)
  // destroys the context: the caller must not touch it afterwards. At 0 (a fault) it does
  // nothing and returns 0.
  std::int32_t Release() noexcept {
    std::int32_t old = shares.value_.load(std::memory_order_relaxed);
    do {
      if (old <= 0) return 0;
    } while (!shares.value_.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (old == 1) delete this;
    return old;
  }

  ContextStatus Status() const noexcept { return status->Load(); }

  ContextShareCount shares;
  // Shared with the request's queue entries; they copy this pointer.
  const std::shared_ptr<ContextStatusCell> status;
  // The document file on this server: the download, a file from the download cache, or a file
  // of an already converted folder.
  std::string localFilePath;
  std::string userHash;    // the user's hash folder name
  std::string requestUrl;  // HTTP_URL; key of the download cache
  std::string retrieveUrl;  // the URL given to the retrieve job
  std::string language = "en";
  std::string queueKey;        // a new GUID text; the request's key in every queue
  std::string webApplication;  // "owa"
  std::string userName;        // the logon user, "DOMAIN\user"
  std::u16string fileName;     // the document's name as the user sees it
  // The page path of an already converted folder of this document (after "/cmd/show/file/").
  std::string convertedFolderKey;
  LONG retrievalError = 0;  // error number of the retrieval; 0 none
  LONG engineId = 0;
  LONG settingsSetId = -1;
  LONG queue = 1;           // conversion queue: 1 fast, 2 slow
  LONG conversionType = 0;  // 1 text, 2 rich; 0 until set
  LONG retrievalSubError = 0;  // the retrieval's system or component error code
  WORD languageId = 1024;      // handed to the handler library as is
  // When the context was made, on the injected clock; queue entries measure waits from it.
  const Clock::time_point createTime;
  bool localFileGiven = false;   // localFilePath came from a cache at intake, not a download
  bool pagesConverted = false;   // the folder cache holds this document's converted pages
  bool noKeep = false;           // the download must not enter the download cache
  IFileCache* downloadCache = nullptr;  // the extension's download cache; not a share of it

 private:
  QuodeckContext(std::shared_ptr<ContextStatusCell> cell, Clock::time_point created)
      : status(std::move(cell)), createTime(created) {}
  ~QuodeckContext() = default;
};

// One share of a context (the counted pointer of its holders): copying adds a share, destroying
// drops one, and the last drop destroys the context.
class QuodeckContextRef {
 public:
  QuodeckContextRef() = default;
  // Takes a share of its own of `context` (may be null).
  explicit QuodeckContextRef(QuodeckContext* context) noexcept : p_(context) {
    if (p_) p_->AddRef();
  }
  // Takes over a share the caller already holds (one that Detach gave out).
  static QuodeckContextRef Adopt(QuodeckContext* context) noexcept {
    QuodeckContextRef ref;
    ref.p_ = context;
    return ref;
  }
  QuodeckContextRef(const QuodeckContextRef& other) noexcept : QuodeckContextRef(other.p_) {}
  QuodeckContextRef(QuodeckContextRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  QuodeckContextRef& operator=(QuodeckContextRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~QuodeckContextRef() { Reset(); }

  void Reset() noexcept {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // Gives the share to the caller (to pass it on as a plain pointer); the reference is empty.
  QuodeckContext* Detach() noexcept { return std::exchange(p_, nullptr); }
  QuodeckContext* Get() const noexcept { return p_; }
  QuodeckContext* operator->() const noexcept { return p_; }
  QuodeckContext& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  QuodeckContext* p_ = nullptr;
};

inline QuodeckContextRef QuodeckContext::Create(Now now) noexcept {
  try {
    auto cell = std::make_shared<ContextStatusCell>();
    const Clock::time_point created = now ? now() : Clock::now();
    return QuodeckContextRef(new QuodeckContext(std::move(cell), created));
  } catch (...) {
    return {};
  }
}

static_assert(sizeof(void*) == 8 && sizeof(std::string) == 32 && sizeof(std::u16string) == 32 &&
                  sizeof(std::shared_ptr<ContextStatusCell>) == 16,
              "the record's layout is the 64-bit one");
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<QuodeckContext>);
static_assert(offsetof(QuodeckContext, shares) == 0);
static_assert(offsetof(QuodeckContext, status) == 8);
static_assert(offsetof(QuodeckContext, localFilePath) == 24);
static_assert(offsetof(QuodeckContext, userHash) == 56);
static_assert(offsetof(QuodeckContext, requestUrl) == 88);
static_assert(offsetof(QuodeckContext, retrieveUrl) == 120);
static_assert(offsetof(QuodeckContext, language) == 152);
static_assert(offsetof(QuodeckContext, queueKey) == 184);
static_assert(offsetof(QuodeckContext, webApplication) == 216);
static_assert(offsetof(QuodeckContext, userName) == 248);
static_assert(offsetof(QuodeckContext, fileName) == 280);
static_assert(offsetof(QuodeckContext, convertedFolderKey) == 312);
static_assert(offsetof(QuodeckContext, retrievalError) == 344);
static_assert(offsetof(QuodeckContext, engineId) == 348);
static_assert(offsetof(QuodeckContext, settingsSetId) == 352);
static_assert(offsetof(QuodeckContext, queue) == 356);
static_assert(offsetof(QuodeckContext, conversionType) == 360);
static_assert(offsetof(QuodeckContext, retrievalSubError) == 364);
static_assert(offsetof(QuodeckContext, languageId) == 368);
static_assert(offsetof(QuodeckContext, createTime) == 376);
static_assert(offsetof(QuodeckContext, localFileGiven) == 384);
static_assert(offsetof(QuodeckContext, pagesConverted) == 385);
static_assert(offsetof(QuodeckContext, noKeep) == 386);
static_assert(offsetof(QuodeckContext, downloadCache) == 392);
static_assert(sizeof(QuodeckContext) == 400);

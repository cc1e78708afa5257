/*
 * Hands one HTTP request to an extension library and serves the callbacks it makes meanwhile. Run
 * enters the request in a process-wide registry under a fresh number, calls the module with that
 * number as connection id, and records the return in Ended. A callback turns the number back into
 * a shared reference through Find, so the object outlives the callback even if the request
 * finishes meanwhile. Ended decides under endMutex_ which end completes the request, and Finish
 * takes it out of the registry, which makes completion happen once.
 */
#include "host/isapi/ExtensionRequest.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <array>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "host/isapi/ResponseText.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace host::isapi {

namespace {

// The requests that callbacks may still name, by connection id. Every callback of a module
// looks its request up here, from many workers at once: the ids are spread over shards, each
// read under a shared lock, so lookups neither wait for each other nor for the requests of
// other shards coming and going. Ids only grow and are never reused.
struct Registry {
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<ExtensionRequest>> live;
  };
  std::atomic<std::uintptr_t> nextId{1};
  std::array<Shard, kShards> shards;

  // Consecutive ids fall on different shards: 16 goes to shard 0, 17 to shard 1.
  Shard& ShardOf(std::uintptr_t id) { return shards[id % kShards]; }
};

// Answers and completions a module tried once more for one request (see RepeatedEnds).
std::atomic<std::uint64_t> g_repeatedAnswers{0};
std::atomic<std::uint64_t> g_repeatedCompletions{0};

Registry& Requests() {
  static Registry* registry = new Registry();  // never destroyed: a late callback may come at exit
  return *registry;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// The control block holds raw pointers into this object's own strings, so the facts are copied
// into members before their addresses are taken. Those strings must not be reassigned or resized
// while the module may still read the block.
ExtensionRequest::ExtensionRequest(std::shared_ptr<HostRequest> request, std::string body,
                                   std::shared_ptr<const void> bodyHold, const void* owner)
    : request_(std::move(request)), body_(std::move(body)), bodyHold_(std::move(bodyHold)), owner_(owner) {
  const RequestFacts& facts = request_->Facts();
  method_ = facts.method;
  query_ = facts.queryString;
  pathInfo_ = facts.url;
  pathTranslated_ = facts.pathTranslated;
  const std::string* type = FindHeader(facts.headers, "Content-Type");
  contentType_ = type != nullptr ? *type : std::string();

  ecb_.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb_.dwVersion = HSE_VERSION;
  ecb_.dwHttpStatusCode = 200;
  ecb_.lpszMethod = method_.data();
  ecb_.lpszQueryString = query_.data();
  ecb_.lpszPathInfo = pathInfo_.data();
  ecb_.lpszPathTranslated = pathTranslated_.data();
  // The all-ones value also stands for a body too long for a DWORD count, not only for a chunked
  // one.
  ecb_.cbTotalBytes = facts.chunked || body_.size() >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(body_.size());
  ecb_.cbAvailable = static_cast<DWORD>(std::min(body_.size(), kPreRead));
  ecb_.lpbData = reinterpret_cast<BYTE*>(body_.data());
  ecb_.lpszContentType = contentType_.data();
  ecb_.GetServerVariable = &GetServerVariableCallback;
  ecb_.WriteClient = &WriteClientCallback;
  ecb_.ReadClient = &ReadClientCallback;
  ecb_.ServerSupportFunction = &ServerSupportFunctionCallback;
  // ReadClient carries on where lpbData's announced bytes stop. A body of 60000 bytes has
  // cbAvailable 49152, which leaves 10848 for ReadClient; one of 100 bytes is wholly available and
  // leaves none.
  readAt_ = ecb_.cbAvailable;
}

ExtensionRequest::~ExtensionRequest() = default;

thread_local ExtensionRequest* ExtensionRequest::t_calling = nullptr;

void ExtensionRequest::Run(ExtensionModule& module, HANDLE token) {
  {
    Registry& registry = Requests();
    // The count starts at 1, so 0 is no request's id; ServerSupportFunctionCallback relies on that
    // to tell ended requests from made-up ids.
    id_ = registry.nextId++;
    Registry::Shard& shard = registry.ShardOf(id_);
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    // Must come before the module is called, since a callback from another thread finds the
    // request only here. The entry also keeps a pending request alive after Run's caller lets go
    // of it. shared_from_this needs the object to be owned by a shared_ptr already.
    shard.live.emplace(id_, shared_from_this());
  }
  ecb_.ConnID = reinterpret_cast<HCONN>(id_);
  DWORD status = 0;
  {
    // The module's callbacks during its call are on this thread and for this request: Find
    // answers them without the registry.
    ExtensionRequest* const outer = std::exchange(t_calling, this);
    status = module.Call(&ecb_, token);
    t_calling = outer;
  }
  Ended(true, status);
}

// Example: DONE_WITH_SESSION arrives during the call, so done_ and doneStatus_ are set and nothing
// finishes yet; the return with HSE_STATUS_PENDING then finishes with doneStatus_. In the other
// order the return only sets pending_, and DONE_WITH_SESSION finishes with its own status. A
// non-pending return finishes with the returned status, whatever DONE_WITH_SESSION said.
void ExtensionRequest::Ended(bool fromReturn, DWORD status) {
  DWORD finalStatus = status;
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    if (fromReturn) {
      returned_ = true;
      pending_ = status == HSE_STATUS_PENDING;
      // Pending: the end is DONE_WITH_SESSION's, when it came already; else it comes later.
      if (pending_ && !done_) return;
      if (pending_) finalStatus = doneStatus_;
    } else {
      if (done_) {  // a second DONE_WITH_SESSION changes nothing
        ++g_repeatedCompletions;
        return;
      }
      done_ = true;
      doneStatus_ = status;
      if (!returned_) return;  // the return completes it
    }
  }
  // Called after endMutex_ is released, so the host's completion work does not run under it.
  Finish(finalStatus);
}

void ExtensionRequest::Finish(DWORD status) {
  std::shared_ptr<ExtensionRequest> self;
  {
    Registry::Shard& shard = Requests().ShardOf(id_);
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    auto it = shard.live.find(id_);
    // Reached when a non-pending return and a DONE_WITH_SESSION that had already found the request
    // both come this far: the first to erase the entry completes, the other leaves here.
    if (it == shard.live.end()) return;  // completed before
    // The registry's reference may be the last one. Held in `self`, it keeps the object alive
    // through Complete below, and is dropped only after the shard lock is released.
    self = std::move(it->second);
    shard.live.erase(it);
    finished_.store(true, std::memory_order_release);
  }
  if (status == HSE_STATUS_ERROR) {
    request_->Complete(500, true);
  } else {
    // Read at the end rather than at the start: the module may have changed the 200 set in the
    // constructor.
    request_->Complete(ecb_.dwHttpStatusCode, false);
  }
}

// Works in two passes because Finish locks a shard exclusively: calling it while this thread holds
// that shard's shared lock would deadlock. The collected references keep the requests alive
// between the passes.
void ExtensionRequest::CloseAllPending(const void* owner) {
  std::vector<std::shared_ptr<ExtensionRequest>> waiting;
  for (Registry::Shard& shard : Requests().shards) {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    for (const auto& [id, request] : shard.live) {
      if (request->owner_ == owner) waiting.push_back(request);
    }
  }
  for (const auto& request : waiting) {
    {
      std::lock_guard<std::mutex> lock(request->endMutex_);
      if (!request->returned_ || !request->pending_ || request->done_) continue;  // still in the call, or ending
      // Claims the end, so a DONE_WITH_SESSION racing with the shut-down sees done_ set, counts as
      // repeated and does not finish the request too.
      request->done_ = true;
    }
    request->Finish(HSE_STATUS_ERROR);
  }
}

// Shards are locked one after another, so while requests come and go the sum is not a picture of a
// single moment.
std::size_t ExtensionRequest::Outstanding(const void* owner) {
  std::size_t count = 0;
  for (Registry::Shard& shard : Requests().shards) {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    count += static_cast<std::size_t>(std::count_if(shard.live.begin(), shard.live.end(),
                                                    [owner](const auto& entry) { return entry.second->owner_ == owner; }));
  }
  return count;
}

// Null for an id that was never given out or whose request has finished. A callback for another
// request than the one running on this thread takes the registry path.
std::shared_ptr<ExtensionRequest> ExtensionRequest::Find(HCONN conn) {
  const auto id = reinterpret_cast<std::uintptr_t>(conn);
  // Live exactly while it is in the registry: finished_ is set as it leaves.
  if (ExtensionRequest* calling = t_calling; calling != nullptr && calling->id_ == id &&
                                             !calling->finished_.load(std::memory_order_acquire)) {
    return calling->shared_from_this();
  }
  Registry::Shard& shard = Requests().ShardOf(id);
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  auto it = shard.live.find(id);
  return it == shard.live.end() ? nullptr : it->second;
}

BOOL ExtensionRequest::GetServerVariableCallback(HCONN conn, char* name, void* buffer, DWORD* size) {
  std::shared_ptr<ExtensionRequest> self = Find(conn);
  if (!self || name == nullptr || size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string value;
  if (!self->request_->ExtensionVariable(name, value)) return Fail(ERROR_INVALID_INDEX);
  if (value.size() + 1 > 0xFFFFFFFFu) return Fail(ERROR_INVALID_INDEX);
  auto needed = static_cast<DWORD>(value.size() + 1);
  // Asking with a null or short buffer reports the length to allocate, terminating NUL included:
  // for "GET", *size becomes 4 and a buffer of 3 is refused.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL ExtensionRequest::WriteClientCallback(HCONN conn, void* buffer, DWORD* bytes, DWORD) {
  std::shared_ptr<ExtensionRequest> self = Find(conn);
  if (!self || bytes == nullptr || (buffer == nullptr && *bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (*bytes == 0) return TRUE;
  // On success *bytes stays as passed, which reports the whole buffer as written; on failure it
  // becomes 0.
  if (!self->request_->WriteRaw(std::string_view(static_cast<const char*>(buffer), *bytes))) {
    *bytes = 0;
    return Fail(ERROR_BROKEN_PIPE);
  }
  return TRUE;
}

BOOL ExtensionRequest::ReadClientCallback(HCONN conn, void* buffer, DWORD* size) {
  std::shared_ptr<ExtensionRequest> self = Find(conn);
  if (!self || size == nullptr || (buffer == nullptr && *size != 0)) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(self->readMutex_);
  // Cannot wrap below zero: readAt_ starts at cbAvailable, at most the body's size, and grows only
  // by what was copied. At the end of the body n is 0, and the call succeeds with *size 0.
  std::size_t n = std::min<std::size_t>(*size, self->body_.size() - self->readAt_);
  if (n > 0) std::memcpy(buffer, self->body_.data() + self->readAt_, n);
  self->readAt_ += n;
  *size = static_cast<DWORD>(n);
  return TRUE;
}

RepeatedEnds ExtensionRequest::Repeated() { return {g_repeatedAnswers.load(), g_repeatedCompletions.load()}; }

BOOL ExtensionRequest::ServerSupportFunctionCallback(HCONN conn, DWORD request, void* buffer, DWORD*, DWORD* dataType) {
  std::shared_ptr<ExtensionRequest> self = Find(conn);
  if (!self) {
    // A request this host made and ended already: the module ends or answers it once more.
    const auto id = reinterpret_cast<std::uintptr_t>(conn);
    // With nextId at 5, ids 1 to 4 were given out and, not being found, have ended; 5 and above
    // were never given out and are not counted.
    const bool ended = id != 0 && id < Requests().nextId.load();
    if (ended && request == HSE_REQ_DONE_WITH_SESSION) ++g_repeatedCompletions;
    if (ended && request == HSE_REQ_SEND_RESPONSE_HEADER) ++g_repeatedAnswers;
    return Fail(ERROR_INVALID_PARAMETER);
  }
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      const char* statusText = buffer != nullptr ? static_cast<const char*>(buffer) : "200 OK";
      // For this request the parameter typed DWORD* carries the header text. Both texts are parsed
      // before anything is sent, so a malformed one leaves the response untouched.
      const char* headerText = dataType != nullptr ? reinterpret_cast<const char*>(dataType) : "";
      ResponseHead head;
      std::string_view headers(headerText);
      std::size_t bodyOffset = 0;
      if (!ParseStatusText(statusText, head.status, head.reason) || !ParseHeaderLines(headers, head, bodyOffset)) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      bool already = false;
      // `already` separates a second head, which is the module's mistake and is counted, from a
      // connection that can no longer be written.
      if (!self->request_->SendHead(std::move(head), &already)) {
        if (already) ++g_repeatedAnswers;
        return Fail(already ? ERROR_INVALID_PARAMETER : ERROR_BROKEN_PIPE);
      }
      // Text after the header lines is the start of the body and goes out right behind the head.
      if (bodyOffset < headers.size() && !self->request_->SendBody(headers.substr(bodyOffset))) return Fail(ERROR_BROKEN_PIPE);
      return TRUE;
    }
    case HSE_REQ_DONE_WITH_SESSION: {
      DWORD status = buffer != nullptr ? *static_cast<DWORD*>(buffer) : HSE_STATUS_SUCCESS;
      // During HttpExtensionProc this only records the end, so the control block stays valid until
      // the module returns.
      self->Ended(false, status);
      return TRUE;
    }
    case HSE_REQ_GET_IMPERSONATION_TOKEN: {
      if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      *static_cast<HANDLE*>(buffer) = self->request_->HostToken();
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace host::isapi

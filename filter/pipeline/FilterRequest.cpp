/*
 * Carries one web request from its connection's adoption to its release, keeping the flags workers
 * see in step with private state. Adopt stores the embedded context's address in the connection,
 * Of turns that address back into the request, and Finish detaches, flushes, cleans up and deletes
 * it. In between, steps such as StartAnswer and LeaveAlone move the stage or disposition by
 * compare-and-swap, then call Mirror to copy the result into the worker records. Impersonation
 * runs beside this, with a thread-local token so that a failed revert can name its handle.
 */
#include "filter/pipeline/FilterRequest.h"

#include "common/Log.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace tervalis {

void ReleaseRequestState(CFilterContext& context) noexcept {
  // Clear has to come first: after Release this context's handle no longer reaches the list.
  if (context.m_pcobBufferInstructionList) context.m_pcobBufferInstructionList->Clear();
  context.m_pcobBufferInstructionList.Release();
  context.m_CommonPointers.Release();
  context.m_HeadersAndVariables.Release();
  context.m_ExchangeURLs.Release();
  context.m_DLLContexts.Clear();
}

void CloseDuplicatedToken(CFilterContext& context) noexcept {
  HANDLE token = context.m_hDuplicatedUserToken;
  if (token == nullptr) return;
  if (CloseHandle(token)) {
    LogPrint("EndOfNotification CloseHandle UserToken unused %p", token);
  } else {
    // Read at once, since a later Win32 call could overwrite the thread's last error.
    const DWORD error = GetLastError();
    LogPrintError(error, "EndOfNotification CloseHandle UserToken failed %d. Leak Token %p", static_cast<int>(error),
                  token);
  }
  // Cleared after a failed close too, so a second call stops at the null check instead of closing
  // the same handle value twice.
  context.m_hDuplicatedUserToken = nullptr;
}

namespace {

std::atomic<std::uint64_t> g_adopted{0};
std::atomic<std::uint64_t> g_finished{0};

// The user's token a request's revert on this thread lets go of: the one the last words of a
// failed revert name.
thread_local HANDLE t_revertingToken = nullptr;

// The last words of a failed revert of the authentication step's impersonation.
void AuthRevertFailed(DWORD error) noexcept {
  // The callback receives just the error code, so the handle comes from t_revertingToken, which
  // must be set before the scope is reset.
  LogPrintError(error, "[NotifyAuthComplete] EndOfNotification SetThreadToken failed %d. Leak handle %p",
                static_cast<int>(error), t_revertingToken);
  GetTervalisGeneralSettings()->LogFilterEvent(
      EVENTLOG_ERROR_TYPE, "Tervalis could not revert the thread from the user's identity, Error: %d; the process ends",
      static_cast<int>(error));
}

}  // namespace

FilterRequest::FilterRequest(std::shared_ptr<const FilterSettings> settings) noexcept
    : settings_(std::move(settings)) {}

FilterRequest::~FilterRequest() {
  t_revertingToken = userToken_;
  impersonation_.reset();
}

std::unique_ptr<FilterRequest> FilterRequest::Make(std::shared_ptr<const FilterSettings> settings) {
  // The constructor is private, out of std::make_unique's reach; the private destructor is open to
  // default_delete, a friend.
  return std::unique_ptr<FilterRequest>(new FilterRequest(std::move(settings)));
}

CFilterContext* FilterRequest::Adopt(HTTP_FILTER_CONTEXT* pfc, std::unique_ptr<FilterRequest> request) noexcept {
  // On this return the unique_ptr parameter still owns any request passed in and destroys it, so a
  // null pfc leaks nothing.
  if (pfc == nullptr || request == nullptr) return nullptr;
  FilterRequest* adopted = request.release();
  pfc->pFilterContext = &adopted->context_;
  g_adopted.fetch_add(1);
  return &adopted->context_;
}

FilterRequest* FilterRequest::Of(CFilterContext* context) noexcept {
  return reinterpret_cast<FilterRequest*>(context);
}

void FilterRequest::Finish(HTTP_FILTER_CONTEXT* pfc, const char* why) noexcept {
  if (pfc == nullptr || pfc->pFilterContext == nullptr) return;
  FilterRequest* request = Of(static_cast<CFilterContext*>(pfc->pFilterContext));
  // Detached before the cleanup, so a nested or later Finish on this connection finds null and
  // returns.
  pfc->pFilterContext = nullptr;
  CFilterContext& context = request->context_;
  LogPrint("FilterRequest::Finish (%s) User: %s Context pointer <0x%p>", why != nullptr ? why : "",
           context.m_strUserName.CStr(), static_cast<void*>(&context));
  // What was withheld of the answer goes out as it came: an answer that never completed (its
  // backend stopped short) is not the filter's to rebuild, and losing it would leave the client
  // with nothing at all.
  request->LetHeldGo(pfc, "FilterRequest::Finish");
  // Stored without a compare, since Finish ends the request from whatever stage it reached. The
  // flush above must come earlier, because LetHeldGo works only from Buffering.
  request->stage_.store(Stage::Ended);
  CloseDuplicatedToken(context);
  ReleaseRequestState(context);
  g_finished.fetch_add(1);
  // The destructor ends any impersonation still active on this thread.
  delete request;
}

bool FilterRequest::StartAnswer(SwHandle<COutboundContext> outbound) noexcept {
  if (!outbound) return false;
  // Each compare-and-swap expects one exact stage: from Authenticated the first fails and the
  // second succeeds, while Buffering, Sent and Ended fail both. Claiming the stage before the move
  // below means a refusal leaves the current outbound context in place.
  if (!Transition(Stage::New, Stage::Buffering) && !Transition(Stage::Authenticated, Stage::Buffering)) return false;
  context_.m_OutboundContext = std::move(outbound);
  heldBlocks_ = 0;
  lastHeld_ = HTTP_FILTER_RAW_DATA{};
  headWhole_ = false;
  Mirror();
  return true;
}

bool FilterRequest::MarkSent() noexcept {
  if (!Transition(Stage::Buffering, Stage::Sent)) return false;
  Mirror();
  return true;
}

bool FilterRequest::LetHeldGo(HTTP_FILTER_CONTEXT* pfc, const char* why) noexcept {
  // The count is tested first so that an empty hold does not use up the move to Sent. MarkSent
  // precedes the write, so a repeated call is refused and the bytes are not sent twice, even if
  // this write fails.
  if (HeldBlocks() == 0 || !MarkSent()) return false;
  if (why == nullptr) why = "";
  COutboundContext* outbound = context_.m_OutboundContext.Get();
  // True reports that the stage moved, not that bytes went out: an empty buffer and a failed
  // WriteClient both return it.
  if (outbound == nullptr || outbound->m_pszBigBuffer == nullptr || outbound->m_dwBigBufferLength == 0) return true;
  DWORD length = outbound->m_dwBigBufferLength;
  LogPrint("%s sends the %d held bytes of %d blocks unchanged", why, static_cast<int>(length),
           static_cast<int>(HeldBlocks()));
  if (pfc == nullptr || pfc->WriteClient == nullptr || !pfc->WriteClient(pfc, outbound->m_pszBigBuffer, &length, 0)) {
    const DWORD error = pfc == nullptr || pfc->WriteClient == nullptr ? ERROR_INVALID_PARAMETER : GetLastError();
    LogPrintError(error, "%s WriteClient of the held bytes failed %d", why, static_cast<int>(error));
  }
  return true;
}

bool FilterRequest::LeaveAlone(const char* why) noexcept {
  Disposition open = Disposition::Open;
  if (!disposition_.compare_exchange_strong(open, Disposition::LeftAlone)) return false;
  LogPrint("FilterRequest leaves the request alone: %s", why != nullptr ? why : "");
  Mirror();
  return true;
}

bool FilterRequest::AnsweredByWorker() noexcept {
  Disposition was = disposition_.load();
  // A failed exchange reloads `was`: if Open has become LeftAlone meanwhile, the next pass tries
  // LeftAlone to Answered, and if it has become Answered the loop returns false. Spurious failures
  // of the weak form just go round again.
  do {
    if (was == Disposition::Answered) return false;
  } while (!disposition_.compare_exchange_weak(was, Disposition::Answered));
  Mirror();
  return true;
}

bool FilterRequest::Hold(const HTTP_FILTER_RAW_DATA& block) noexcept {
  if (!Buffering()) return false;
  // This copies the record with its data pointer, not the bytes; LetHeldGo writes from the
  // outbound context's big buffer.
  lastHeld_ = block;
  ++heldBlocks_;
  Mirror();
  return true;
}

bool FilterRequest::MarkHeadWhole() noexcept {
  if (!Buffering() || headWhole_) return false;
  headWhole_ = true;
  Mirror();
  return true;
}

DWORD FilterRequest::Impersonate(HANDLE token) noexcept {
  // Any earlier identity ends first, so two scopes never overlap and a failed revert names the
  // token being given up.
  EndImpersonation();
  impersonation_.emplace(token, false, &AuthRevertFailed);
  const DWORD error = impersonation_->Error();
  if (error != 0) {
    impersonation_.reset();
  } else {
    userToken_ = token;
  }
  Mirror();
  return error;
}

void FilterRequest::EndImpersonation() noexcept {
  t_revertingToken = userToken_;
  impersonation_.reset();
  userToken_ = nullptr;
  Mirror();
}

void FilterRequest::Mirror() noexcept {
  const Disposition disposition = disposition_.load();
  // Open sets neither flag, LeftAlone sets m_bIgnore alone, and Answered sets both.
  context_.m_bHandled = disposition == Disposition::Answered;
  context_.m_bIgnore = disposition != Disposition::Open;
  context_.m_dwHeldBlocks = heldBlocks_;
  context_.m_HeldRawData = lastHeld_;
  context_.m_hUserToken = userToken_;
  if (COutboundContext* outbound = context_.m_OutboundContext.Get()) {
    if (headWhole_) outbound->m_dwFullHeaders = 1;
    if (stage_.load() == Stage::Sent) outbound->m_dwSent = 1;
  }
}

void RevertFailed(DWORD error) noexcept {
  LogPrintError(error, "Tervalis RevertToSelf failed %d", static_cast<int>(error));
  GetTervalisGeneralSettings()->LogFilterEvent(
      EVENTLOG_ERROR_TYPE, "Tervalis could not revert the thread from the user's identity, Error: %d; the process ends",
      static_cast<int>(error));
}

// The counts are loaded separately, so comparing them is exact only while no request is being
// adopted or finished.
std::uint64_t FilterRequest::Adopted() noexcept { return g_adopted.load(); }
std::uint64_t FilterRequest::Finished() noexcept { return g_finished.load(); }

}  // namespace tervalis

// One request of the filter: everything the filter keeps for it, from pre-processing to its one
// end. The ABI record the web server and the workers see (CFilterContext, in
// pfc->pFilterContext) is its first member, so that pointer is the request's own address.
//
// Life: pre-processing makes it (Make) and hands it to the connection (Adopt); from then on
// Finish is the only release, whatever ends the request: end of request, end of net session,
// a left-over request found by the next pre-processing, a pass-through URL at the raw-data
// step, a 401 at send response. Finish lets the blocks of the answer still held go out
// unchanged, so an answer cut short by its backend is never lost.
//
// State and steps. What the filter knows of the request lives here and is read here: the stage
// of its answer, its disposition (whether the filter still acts on it), the blocks of the answer
// held back, whether the answer's head is whole, whether the thread runs as the user. The
// notifications move it only through the named steps below, each of which refuses (changes
// nothing, returns false) a move its rule does not allow. Workers see some of it in the ABI
// records (CFilterContext's handled and ignore flags, held block and count, user token; the
// outbound context's full-headers and sent flags): those fields are mirrors, written only here
// (Mirror) after every change, never read back.
//
// Threading: the web server serialises the notifications of one connection, so one thread at a
// time runs the steps of a request; the stage and the disposition are atomic all the same, each
// changed by one compare-and-swap that reports whether this caller made the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "abi/HttpFilter.h"
#include "abi/ServiceWorker.h"
#include "common/CImpersonationScope.h"
#include "filter/settings/CHandleCriteriaSettings.h"

namespace tervalis {

class FilterRequest {
 public:
  // Where the request's answer stands. The transitions, each made by one step:
  //   New           -> Authenticated  MarkAuthenticated: authentication complete chose the
  //                                   request's criterion
  //   New           -> Buffering      StartAnswer: send response made the outbound context (no
  //   Authenticated -> Buffering        criterion is needed by a worker of a proxied request)
  //   Buffering     -> Sent           MarkSent: the answer went out, rebuilt, replaced, or as it
  //                                   came (Finish too, when it lets held blocks go)
  //   any but Ended -> Ended          Finish, once
  enum class Stage : int { New, Authenticated, Buffering, Sent, Ended };

  // Whether the filter still acts on the request, whatever the stage. The transitions:
  //   Open      -> LeftAlone  LeaveAlone: a step or a worker's status takes the request out of
  //                           the filter's hands (a worker redirected it, no subscribed worker is
  //                           left, a by-passed user, a response no worker may or wants to see)
  //   Open      -> Answered   AnsweredByWorker: a worker completed the request or wrote its own
  //   LeftAlone -> Answered     answer (the workers of the notification that left it alone still
  //                             run: a by-passed user's authentication complete)
  //   Answered is final: LeaveAlone changes nothing there.
  // Only an Open request goes through the steps that call workers (end of request excepted); an
  // Answered one gives the web server SF_STATUS_REQ_FINISHED_KEEP_CONN at the notification that
  // answered it. Mirrors: m_bIgnore is "not Open", m_bHandled is "Answered".
  enum class Disposition : int { Open, LeftAlone, Answered };

  // A request not yet the connection's, reading `settings` (the snapshot in force, taken once)
  // to its end. Throws std::bad_alloc.
  static std::unique_ptr<FilterRequest> Make(std::shared_ptr<const FilterSettings> settings);
  // Hands `request` to the connection: pfc->pFilterContext becomes its record, which is
  // returned. From now on only Finish releases it.
  static CFilterContext* Adopt(HTTP_FILTER_CONTEXT* pfc, std::unique_ptr<FilterRequest> request) noexcept;
  // The request whose record `context` is (a record Adopt handed out); null for null.
  static FilterRequest* Of(CFilterContext* context) noexcept;
  // The one end of the connection's request, when it has one: blocks of the answer still held
  // go out unchanged through pfc->WriteClient (the answer is then Sent), the duplicated user
  // token is closed, the request state released, the request freed and pfc->pFilterContext set
  // to null. `why` is traced.
  static void Finish(HTTP_FILTER_CONTEXT* pfc, const char* why) noexcept;

  CFilterContext& Context() noexcept { return context_; }
  // The settings the request reads, as they were at its pre-processing.
  const FilterSettings& Settings() const noexcept { return *settings_; }

  // ---- The stage ----
  Stage CurrentStage() const noexcept { return stage_.load(); }
  // New -> Authenticated; false elsewhere.
  bool MarkAuthenticated() noexcept { return Transition(Stage::New, Stage::Authenticated); }
  // New or Authenticated -> Buffering, with `outbound` (not empty) as the request's outbound
  // context in place of any earlier one; its full-headers and sent flags start at 0. False,
  // nothing changed, elsewhere or for an empty handle: one answer per request.
  bool StartAnswer(SwHandle<COutboundContext> outbound) noexcept;
  // Buffering: blocks of the answer are withheld until it is whole or let go.
  bool Buffering() const noexcept { return CurrentStage() == Stage::Buffering; }
  // Buffering -> Sent: every later block passes through untouched. False elsewhere.
  bool MarkSent() noexcept;
  bool AnswerSent() const noexcept { return CurrentStage() == Stage::Sent; }
  // Buffering with blocks held -> Sent: the held bytes (the outbound context's big buffer) go
  // out unchanged through pfc->WriteClient, a failed write traced with `why`. False, nothing
  // written, elsewhere or with no block held.
  bool LetHeldGo(HTTP_FILTER_CONTEXT* pfc, const char* why) noexcept;

  // ---- The disposition ----
  Disposition CurrentDisposition() const noexcept { return disposition_.load(); }
  // Open: the filter still acts on the request.
  bool Proceeds() const noexcept { return CurrentDisposition() == Disposition::Open; }
  bool Answered() const noexcept { return CurrentDisposition() == Disposition::Answered; }
  // Open -> LeftAlone, `why` traced; false (nothing changed) when it was not Open.
  bool LeaveAlone(const char* why) noexcept;
  // Open or LeftAlone -> Answered; false when it was Answered already.
  bool AnsweredByWorker() noexcept;

  // ---- The answer's blocks, while Buffering ----
  // Withholds `block` (a copy is kept as the last held block, the count goes up by one). False,
  // nothing kept, unless Buffering.
  bool Hold(const HTTP_FILTER_RAW_DATA& block) noexcept;
  DWORD HeldBlocks() const noexcept { return heldBlocks_; }
  const HTTP_FILTER_RAW_DATA& LastHeld() const noexcept { return lastHeld_; }
  // The answer's head (status line and headers up to the blank line) is buffered whole: judged
  // once. False unless Buffering, or when it was whole already.
  bool MarkHeadWhole() noexcept;
  bool HeadWhole() const noexcept { return headWhole_; }

  // ---- The user's identity ----
  // The user's identity on the calling thread until EndImpersonation (or the request's end):
  // `token` (the web server's, never closed here) is taken on and becomes the record's user
  // token; 0, or the Win32 error of taking it on (the thread then keeps its identity, the
  // record's user token is null).
  // A revert that fails ends the process after a trace naming the token and an error event.
  DWORD Impersonate(HANDLE token) noexcept;
  // The thread's own identity again; the record's user token is null.
  void EndImpersonation() noexcept;
  bool Impersonating() const noexcept { return impersonation_.has_value(); }

  // Requests adopted and finished since the process started: equal whenever no request is
  // open (tests count them).
  static std::uint64_t Adopted() noexcept;
  static std::uint64_t Finished() noexcept;

 private:
  explicit FilterRequest(std::shared_ptr<const FilterSettings> settings) noexcept;
  ~FilterRequest();
  friend struct std::default_delete<FilterRequest>;

  // Moves the stage from `from` to `to`; false (nothing changed) when it stood elsewhere.
  bool Transition(Stage from, Stage to) noexcept { return stage_.compare_exchange_strong(from, to); }
  // Writes the worker-visible mirrors of the state into the record and its outbound context:
  // the only writer of those fields. The outbound context's flags are raised, never lowered (a
  // new outbound context starts with both at 0; after Finish the stage no longer tells).
  void Mirror() noexcept;

  CFilterContext context_;  // first: its address is the request's
  std::atomic<Stage> stage_{Stage::New};
  std::atomic<Disposition> disposition_{Disposition::Open};
  std::shared_ptr<const FilterSettings> settings_;
  std::optional<CImpersonationScope> impersonation_;
  HANDLE userToken_ = nullptr;  // the web server's token the thread runs as, while impersonating
  DWORD heldBlocks_ = 0;
  HTTP_FILTER_RAW_DATA lastHeld_{};
  bool headWhole_ = false;
};

// Empties and releases the instruction list, then releases the common pointers, the
// variables, the Exchange URLs and the worker records of `context` (the order the request's
// state is torn down in). The context itself, its outbound context and its tokens stay.
void ReleaseRequestState(CFilterContext& context) noexcept;

// Closes the context's duplicated user token when it has one, with a trace; the field is
// cleared either way.
void CloseDuplicatedToken(CFilterContext& context) noexcept;

// The last words of a thread whose revert from the user's identity failed: a trace and an
// error event, before the process ends.
void RevertFailed(DWORD error) noexcept;

}  // namespace tervalis

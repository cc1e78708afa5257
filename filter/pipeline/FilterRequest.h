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
// Threading: the web server serialises the notifications of one connection, so one thread at a
// time runs the steps of a request; the stage is atomic all the same, changed only by
// Transition, which reports whether this caller made the change.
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
  // Where the request stands. The transitions, each made by one step:
  //   New           -> Authenticated  authentication complete chose the request's criterion
  //   New           -> Buffering      send response made the outbound context (no criterion
  //   Authenticated -> Buffering        is needed by a worker of a proxied request)
  //   Buffering     -> Sent           the answer went out: rebuilt, replaced, or as it came
  //   any but Ended -> Ended          Finish, once
  enum class Stage : int { New, Authenticated, Buffering, Sent, Ended };

  // A request not yet the connection's, reading `settings` (the snapshot in force, taken once)
  // to its end. Throws std::bad_alloc.
  static std::unique_ptr<FilterRequest> Make(std::shared_ptr<const FilterSettings> settings);
  // Hands `request` to the connection: pfc->pFilterContext becomes its record, which is
  // returned. From now on only Finish releases it.
  static CFilterContext* Adopt(HTTP_FILTER_CONTEXT* pfc, std::unique_ptr<FilterRequest> request) noexcept;
  // The request whose record `context` is (a record Adopt handed out); null for null.
  static FilterRequest* Of(CFilterContext* context) noexcept;
  // The one end of the connection's request, when it has one: blocks of the answer still held
  // go out unchanged through pfc->WriteClient, the duplicated user token is closed, the request
  // state released, the request freed and pfc->pFilterContext set to null. `why` is traced.
  static void Finish(HTTP_FILTER_CONTEXT* pfc, const char* why) noexcept;

  CFilterContext& Context() noexcept { return context_; }
  Stage CurrentStage() const noexcept { return stage_.load(); }
  // Moves the stage from `from` to `to`; false (nothing changed) when it stood elsewhere.
  bool Transition(Stage from, Stage to) noexcept { return stage_.compare_exchange_strong(from, to); }
  // The settings the request reads, as they were at its pre-processing.
  const FilterSettings& Settings() const noexcept { return *settings_; }

  // The user's identity on the calling thread until EndImpersonation (or the request's end):
  // `token` (the web server's, never closed here) is taken on; 0, or the Win32 error of taking
  // it on (the thread then keeps its identity). A revert that fails ends the process after
  // RevertFailed's trace and event.
  DWORD Impersonate(HANDLE token) noexcept;
  void EndImpersonation() noexcept { impersonation_.reset(); }
  bool Impersonating() const noexcept { return impersonation_.has_value(); }

  // Requests adopted and finished since the process started: equal whenever no request is
  // open (tests count them).
  static std::uint64_t Adopted() noexcept;
  static std::uint64_t Finished() noexcept;

 private:
  explicit FilterRequest(std::shared_ptr<const FilterSettings> settings) noexcept;
  ~FilterRequest();
  friend struct std::default_delete<FilterRequest>;

  CFilterContext context_;  // first: its address is the request's
  std::atomic<Stage> stage_{Stage::New};
  std::shared_ptr<const FilterSettings> settings_;
  std::optional<CImpersonationScope> impersonation_;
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

// The office helpers of the process. A conversion thread converts with a helper of its own
// while its conversion lasts (ThreadOfficeConverter to ThreadOfficeDone); between conversions the
// helper waits, idle, for the same thread's next one, and ends once it has been idle for the idle
// time (HelperLives::kIdleTime), all but one warm spare: after a flood the helpers and their
// memory come back to what they were before it. A helper that gave way (ran the rest of a
// conversion at a lower priority once it had spent the give-way processor time) is retired at that
// conversion's end, so a helper kept idle always runs at the normal priority. A helper dies with the thread that started it in any
// case (ChildHelper.h), and a thread's helpers are stopped, killed and reaped, when it ends, so
// no helper outlives its thread or the process.
//
// A helper holds a slot number while it lives: the smallest number no other living helper
// holds, so the helpers use the profiles 0 to N-1 over and over and never two of them share a
// profile. The helper's profile is <stateFolder>/office/<slot>, its work folder
// <stateFolder>/work/<slot>.
#pragma once

#include <chrono>
#include <string>

#include "components/engines/office/OfficeConverter.h"

namespace quodeck::general {

struct OfficeRoadSetup {
  std::string helperProgram;  // absolute
  std::string stateFolder;    // <root>/var/engines
  std::chrono::milliseconds timeLimit{60000};
  office::HelperBudget* budget = nullptr;  // the helpers' budget; null: none

  bool operator==(const OfficeRoadSetup&) const = default;
};

struct ThreadOffice {
  // The thread's own while it converts; after ThreadOfficeDone valid until the helper's idle
  // time has passed (or the thread ends), so a caller keeps it no longer than its conversion.
  office::OfficeConverter* converter = nullptr;
  std::string workFolder;                        // <stateFolder>/work/<slot> (made here)
  int slot = -1;
};

// The calling thread's converter for `setup`, for the conversion it starts now: its helper of
// the last conversion when that has not ended idle since (a different setup than the last
// call's replaces its converter: the old helper is stopped), else a new one. A thread whose
// converter has no helper running takes the spare when `view` may use it (see below): the
// converter it had, and its slot, give way to the spare's, so a pointer from an earlier call is
// not to be kept. False with `error` when a folder cannot be made. The folders are made at a
// slot's first use for a state folder only; a caller that finds them gone calls
// ForgetThreadOfficeFolders and then this again. Calling it again before ThreadOfficeDone gives
// the same converter.
bool ThreadOfficeConverter(const OfficeRoadSetup& setup, const office::ViewAdmission& view, ThreadOffice& out,
                           std::string& error);

// The calling thread's conversion has ended, however it ended: its helper is idle from now on,
// kept for the thread's next conversion until the idle time has passed, then ended (or kept as
// the spare when there is none). A thread that never calls this keeps its helper until it ends.
void ThreadOfficeDone();

// The calling thread's next ThreadOfficeConverter makes its folders again.
void ForgetThreadOfficeFolders();

// The budget all the office helpers of the process share (the general engine sets its limits
// before each conversion). Never destroyed: a conversion thread may still be converting, and
// give its place back, after the process's static objects are gone.
office::HelperBudget& ProcessOfficeBudget();

// The slot the calling thread holds, or -1 (tests).
int ThreadOfficeSlot();

// ---- The warm helper and the spare ----
//
// The office suite's start is most of a first office view. WarmOfficeHelper starts one helper
// for `setup` ahead of any view, on a thread of its own (the keeper), and returns at once: the
// keeper takes a slot, makes its folders, writes the profile and waits for the helper to be
// ready, under the limits and the start limit of any helper (OfficeConverter::Start). From then
// on the process keeps one such helper, the spare, ready for a view that must not wait for a
// start: a conversion thread that wants a converter for the same setup and has no helper (its
// first office document, or its helper was retired after giving way, or died) takes the spare
// and its slot instead of starting one of its own, when its view may use what is kept
// (ViewAdmission::MayUseSpare: the admission's rule; always without a ticket): a busy user's
// thread starts its own, so that the spare is there for the quiet user whose view comes next. While the spare still starts,
// one such thread waits for it (the start is bounded by its own limit), and a thread that comes
// meanwhile starts its own as before. Behind a spare taken a new one is started at once, and
// when there is none, each thread that finds none tries again.
//
// Counted in the budget: with a budget in `setup` a spare is started only while it fits
// (HelperBudget::SpareFits: its start and one more within the share, and no view that may use
// the kept waits), and the helpers that convert nothing, the spare among them, count there by
// their resident memory (HelperBudget::SetIdle, told at each change of their lives). A spare
// whose start failed is tried again a minute later at the soonest.
//
// Once taken, the helper is the thread's like any other: replaced after a failure, a limit, N
// conversions or past the memory bound (the replacement then is the thread's own, or the next
// spare), ended after its idle time, and stopped when the thread ends. A helper dies with the
// thread that started it, so each keeper lives on, waiting without a lock, until its helper has
// ended (stopped, or no longer the process of the thread that took it), and then ends. When no
// spare is kept (the budget had no room for one, or none was asked for), the latest idle helper
// whose idle time has passed stays as the spare instead of ending. The spare is kept for the
// threads that hold an office converter: when the last of them ends (the server stops its
// conversion threads), the spare is stopped too (one still starting once it is ready), so no
// helper outlives the server's conversions either; the next thread that wants one starts a
// spare again. Before any thread held a converter, the warm-up's spare waits, idle. One started
// for a setup the conversions no longer ask for (a changed time limit) is stopped by the next
// thread without a helper.
//
// True when a warm-up is under way or its helper waits, started now or before (a second call
// starts nothing more); false when none could be started (no helper or state folder in
// `setup`, no room in its budget, no thread for the keeper).
bool WarmOfficeHelper(const OfficeRoadSetup& setup);

// How the last warm-up's start went (not the spares started behind it), after waiting at most
// `limit` for it while it still starts: Ready once its helper is started and able to convert
// (also when a conversion thread has taken it since), Failed when its start failed, Starting
// when it still starts at the end of the wait, None when no warm-up was started in this process.
enum class OfficeWarmState { None, Starting, Ready, Failed };
OfficeWarmState WaitOfficeHelperWarm(std::chrono::milliseconds limit);

}  // namespace quodeck::general

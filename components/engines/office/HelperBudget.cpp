/*
 * Keeps one locked table of requests and one of granted places, and lets ServeLocked alone turn
 * the first into the second. Calls that can free room (a release, a report, a withdrawal, new
 * limits, less idle memory) change the tables under the lock, serve the queue in the same hold,
 * then wake the threads blocked in Admit after unlocking. A Place is a movable handle holding an
 * id into the granted table, so what it reports or asks goes through the budget. Functions ending
 * in Locked expect the caller to hold the lock already.
 */
#include "components/engines/office/HelperBudget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quodeck::office {

namespace {

using Steady = std::chrono::steady_clock;

// Cut to whole milliseconds and never below zero: the clock may be the caller's own, and a time
// before the request came must not reach Turn as a negative wait.
std::chrono::milliseconds Since(Steady::time_point since, Steady::time_point now) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(now - since), std::chrono::milliseconds(0));
}

}  // namespace

// The source is emptied, so its destructor gives nothing back while the conversion still runs
// under the new handle.
HelperBudget::Place::Place(Place&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), id_(std::exchange(other.id_, 0)) {}

HelperBudget::Place& HelperBudget::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; overwriting its id would leave it counted in the
    // budget with no handle to release it.
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

HelperBudget::Place::~Place() { Release(); }

void HelperBudget::Place::Release() {
  // Both members are cleared before Give runs, so a second Release, or the destructor after one,
  // does nothing.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->Give(std::exchange(id_, 0));
}

void HelperBudget::Place::Resident(std::uint64_t bytes) {
  if (budget_ != nullptr) budget_->Report(id_, bytes);
}

void HelperBudget::Place::GaveWay() {
  if (budget_ != nullptr) budget_->LeavePlace(id_);
}

HelperBudget::EndCause HelperBudget::Place::Ended() const {
  return budget_ != nullptr ? budget_->EndedOf(id_) : EndCause::None;
}

bool HelperBudget::Place::Kept() const { return budget_ != nullptr && budget_->KeptOf(id_); }

bool HelperBudget::Place::GivenWay() const { return budget_ != nullptr && budget_->GivenWayOf(id_); }

HelperBudget::HelperBudget(Limits limits, Now now)
    : now_(now ? std::move(now) : Now(&Steady::now)), limits_(limits) {}

HelperBudget::RequestId HelperBudget::AskLocked(const ViewAdmission& view, bool mayKeep) {
  // A share that cannot hold even one start can never admit anything.
  if (limits_.shareBytes < limits_.startBytes) return 0;
  // Requests and places draw on the same counter, which starts at 1; that leaves 0 free to mean no
  // request.
  const RequestId id = nextId_++;
  requests_.emplace(id, Request{&view, mayKeep, now_()});
  return id;
}

std::optional<HelperBudget::Place> HelperBudget::Admit(const ViewAdmission& view, Steady::time_point deadline,
                                                       const std::function<void()>& noRoom) {
  // Asked before taking the lock and stored with the request; the later rounds use this answer and
  // do not ask again.
  const bool mayKeep = view.MayUseKept();
  std::unique_lock<std::mutex> hold(lock_);
  const RequestId id = AskLocked(view, mayKeep);
  if (id == 0) return std::nullopt;
  bool others = ServeLocked() && !requests_.at(id).granted;
  const auto granted = [&] { return requests_.at(id).granted; };
  if (!granted() && noRoom) {
    // Outside the lock: stopping a helper may take a while, and the releases it waits for
    // meanwhile must not wait for it. The request keeps its place and may be granted now.
    hold.unlock();
    noRoom();
    hold.lock();
  }
  // The deadline is on the real steady clock, whatever clock measures the turns. The condition is
  // checked under the lock before giving up, so a grant that comes just at the deadline still
  // counts.
  if (!granted()) served_.wait_until(hold, deadline, granted);
  // A copy, since the entry is erased on the next line and its place id is needed after that.
  const Request request = requests_.at(id);
  requests_.erase(id);
  if (!request.granted) others = ServeLocked() || others;  // leaving may unblock those behind it
  hold.unlock();
  if (others) served_.notify_all();
  if (!request.granted) return std::nullopt;
  return Place(this, request.place);
}

HelperBudget::RequestId HelperBudget::Ask(const ViewAdmission& view) {
  const bool mayKeep = view.MayUseKept();
  std::lock_guard<std::mutex> hold(lock_);
  const RequestId id = AskLocked(view, mayKeep);
  if (id != 0) ServeLocked();
  return id;
}

// A request still waiting stays in the queue and may be taken later. Once taken, its id is gone,
// so a later Withdraw of it cannot revoke the place.
std::optional<HelperBudget::Place> HelperBudget::Take(RequestId request) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = requests_.find(request);
  if (it == requests_.end() || !it->second.granted) return std::nullopt;
  const std::uint64_t place = it->second.place;
  requests_.erase(it);
  return Place(this, place);
}

void HelperBudget::Withdraw(RequestId request) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = requests_.find(request);
    if (it == requests_.end()) return;
    // Granted but not taken, the place has no handle that would release it, so it must leave the
    // table here.
    if (it->second.granted) granted_.erase(it->second.place);
    requests_.erase(it);
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

// Counts places until they are released, those that gave way or were ended included, since their
// helpers may still hold memory. With 300 MiB idle, one place reporting 900 and one silent with a
// 512 start, the sum is 1712 MiB.
std::uint64_t HelperBudget::SumLocked() const {
  std::uint64_t sum = idle_;
  for (const auto& [id, place] : granted_) sum += place.reported ? place.resident : limits_.startBytes;
  return sum;
}

// With a share of 4096 MiB and a start of 512, an ordinary request fits up to a sum of 3072, a
// kept one up to 3584.
bool HelperBudget::FitsLocked(bool kept) const {
  const std::uint64_t reserve = kept ? 0 : limits_.startBytes;
  const std::uint64_t need = SumLocked() + limits_.startBytes + reserve;
  return need <= limits_.shareBytes;
}

int HelperBudget::OrdinaryLocked() const {
  int n = 0;
  for (const auto& [id, place] : granted_) n += !place.kept && !place.gaveWay ? 1 : 0;
  return n;
}

int HelperBudget::KeptLocked() const {
  int n = 0;
  for (const auto& [id, place] : granted_) n += place.kept && !place.gaveWay ? 1 : 0;
  return n;
}

int HelperBudget::GivenWayLocked() const {
  int n = 0;
  for (const auto& [id, place] : granted_) n += place.gaveWay ? 1 : 0;
  return n;
}

bool HelperBudget::MoveOutLocked() {
  bool moved = false;
  // Walks by place id, so in the order of granting, not of giving way. The count is taken anew
  // each time because the move just made changes it.
  for (auto& [id, place] : granted_) {
    if (!place.wantsOut || GivenWayLocked() >= std::max(limits_.places, 1)) continue;
    place.wantsOut = false;
    place.gaveWay = true;
    moved = true;
  }
  return moved;
}

// Grants one request per round and measures again, as each grant takes a place and adds a start to
// the sum. While ordinary room is free, a view that may use the kept place gets an ordinary one
// too; the kept place is used once ordinary places or memory run out. It does not wake waiters:
// that is left to the caller.
bool HelperBudget::ServeLocked() {
  bool any = false;
  for (;;) {
    const bool ordinaryFree = OrdinaryLocked() < std::max(limits_.places, 1) && FitsLocked(false);
    const bool keptFree = KeptLocked() < 1 && FitsLocked(true);
    if (!ordinaryFree && !keptFree) return any;
    // The turn, read anew each round (a view's turn changes as it waits); equals as they came.
    // The ordinary places go in the turn with each view's wait (one that waited long first: none
    // starves); the kept place among the views that may use it in their turn as if none had
    // waited, so that many views that waited long (a flood's) never go before a quiet one there.
    const Steady::time_point now = now_();
    RequestId next = 0;
    std::uint64_t best = 0;
    bool kept = false;
    for (const auto& [id, r] : requests_) {
      if (r.granted) continue;
      if (ordinaryFree) {
        const std::uint64_t key = r.view->Turn(Since(r.since, now));
        // The lowest key wins, and the strict comparison leaves ties to the lower id. The test for
        // next being 0 accepts the first candidate, which could not beat the initial best of 0.
        if (next == 0 || key < best) next = id, best = key;
      } else if (r.mayKeep) {
        const std::uint64_t key = r.view->Turn(std::chrono::milliseconds(0));
        if (next == 0 || key < best) next = id, best = key, kept = true;
      }
    }
    if (next == 0) return any;
    GrantLocked(next, requests_.at(next), kept);
    any = true;
  }
}

void HelperBudget::GrantLocked(RequestId id, Request& request, bool kept) {
  (void)id;
  request.granted = true;
  request.place = nextId_++;
  // From here the place counts as one start in the sum, even before anyone takes it.
  granted_.emplace(request.place, Granted{request.view, kept});
}

void HelperBudget::Give(std::uint64_t id) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    granted_.erase(id);
    // Must come before serving: if a given-way conversion ended, one waiting to leave moves into
    // its room, and the place it vacates can then be granted in the same call.
    MoveOutLocked();
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

void HelperBudget::Report(std::uint64_t id, std::uint64_t bytes) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = granted_.find(id);
    if (it == granted_.end()) return;
    Granted& place = it->second;
    // Set once, so growth is measured from the helper's own first figure and not from the assumed
    // start.
    if (!place.reported) place.first = bytes;
    place.reported = true;
    place.resident = bytes;
    GuardLocked(id);
    // A report below the start's figure may make room.
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

// Marks at most one conversion per report; the mark stops nothing itself, the converter has to
// read it. With a share of 4096 MiB and helpers at 1500, 1400 and 1400 that first reported 500,
// 1300 and 1350, the sum is 4300 and the growths 1000, 100 and 50, so the first is asked first. If
// no view agrees, nothing is ended, and admission stays shut while the sum is too high.
void HelperBudget::GuardLocked(std::uint64_t reporter) {
  Granted& self = granted_.at(reporter);
  const std::uint64_t cap = std::min(limits_.capBytes, limits_.shareBytes);
  if (self.ended == EndCause::None && self.resident > cap) {
    // It alone holds more than any helper may: the document's doing.
    self.ended = EndCause::OwnCap;
    return;
  }
  std::uint64_t sum = 0;
  for (const auto& [id, place] : granted_) {
    // Those already ended are left out, as their memory is on its way back; counting it would end
    // a second conversion for the same excess.
    if (place.ended == EndCause::None) sum += place.reported ? place.resident : limits_.startBytes;
  }
  if (idle_ + sum <= limits_.shareBytes) return;
  // Over the share: the one that grew the most goes, unless its view may not be ended so; then
  // the next. Each asked at most once (the owner remembers a document it allowed).
  std::vector<std::pair<std::uint64_t, Granted*>> grown;
  for (auto& [id, place] : granted_) {
    if (place.ended != EndCause::None || !place.reported) continue;
    // A helper that shrank counts as growth 0; the unsigned subtraction would otherwise wrap to a
    // huge figure and put it first.
    grown.emplace_back(place.resident > place.first ? place.resident - place.first : 0, &place);
  }
  std::stable_sort(grown.begin(), grown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [growth, place] : grown) {
    if (place->view->EndForOthers()) {
      place->ended = EndCause::ForOthers;
      return;
    }
  }
}

void HelperBudget::LeavePlace(std::uint64_t id) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = granted_.find(id);
    if (it == granted_.end() || it->second.gaveWay || it->second.wantsOut) return;
    // Repeated calls stop above. The memory stays in the sum after the move, so the vacated place
    // is granted only if another start fits.
    it->second.wantsOut = true;
    if (MoveOutLocked()) any = ServeLocked();
  }
  if (any) served_.notify_all();
}

HelperBudget::EndCause HelperBudget::EndedOf(std::uint64_t id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = granted_.find(id);
  return it == granted_.end() ? EndCause::None : it->second.ended;
}

bool HelperBudget::KeptOf(std::uint64_t id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = granted_.find(id);
  // The kept flag stays set after giving way, hence the second test.
  return it != granted_.end() && it->second.kept && !it->second.gaveWay;
}

bool HelperBudget::GivenWayOf(std::uint64_t id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = granted_.find(id);
  return it != granted_.end() && it->second.gaveWay;
}

// A rise ends no conversion here; the guard weighs it at the next report.
void HelperBudget::SetIdle(std::uint64_t bytes) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (idle_ == bytes) return;
    idle_ = bytes;
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

bool HelperBudget::SpareFits() const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [id, r] : requests_) {
    // Such a request needs the memory now, and a spare would take it away.
    if (!r.granted && r.mayKeep) return false;
  }
  return FitsLocked(false);
}

// Lower limits end nothing at once: running places stay, and the guard applies the new share and
// cap at the next report.
void HelperBudget::SetLimits(Limits limits) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    limits_ = limits;
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

HelperBudget::Limits HelperBudget::CurrentLimits() const {
  std::lock_guard<std::mutex> hold(lock_);
  return limits_;
}

std::uint64_t HelperBudget::ResidentBytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return SumLocked();
}

// Includes conversions that gave way and places granted but not yet taken.
int HelperBudget::Running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(granted_.size());
}

int HelperBudget::Waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  int waiting = 0;
  for (const auto& [id, r] : requests_) waiting += r.granted ? 0 : 1;
  return waiting;
}

int HelperBudget::RunningKept() const {
  std::lock_guard<std::mutex> hold(lock_);
  return KeptLocked();
}

int HelperBudget::RunningGivenWay() const {
  std::lock_guard<std::mutex> hold(lock_);
  return GivenWayLocked();
}

}  // namespace quodeck::office

#include "components/engines/office/HelperBudget.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quodeck::office {

HelperBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      user_(std::move(other.user_)),
      bytes_(std::exchange(other.bytes_, 0)),
      spare_(other.spare_),
      id_(std::exchange(other.id_, 0)) {}

HelperBudget::Reservation& HelperBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    user_ = std::move(other.user_);
    bytes_ = std::exchange(other.bytes_, 0);
    spare_ = other.spare_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

HelperBudget::Reservation::~Reservation() { Release(); }

void HelperBudget::Reservation::Release() {
  if (!budget_) return;
  std::exchange(budget_, nullptr)->Give(user_, std::exchange(bytes_, 0), spare_, std::exchange(id_, 0));
}

void HelperBudget::Reservation::GaveWay() {
  if (budget_ && id_ != 0) budget_->MarkGaveWay(id_, user_);
}

void HelperBudget::Reservation::RanLong() {
  if (budget_ && !spare_) budget_->MarkLong(user_);
}

bool HelperBudget::Reservation::EndedEarly() const { return budget_ && id_ != 0 && budget_->EndedEarlyOf(id_); }

void HelperBudget::MarkGaveWay(std::uint64_t id, const std::string& user) {
  std::lock_guard<std::mutex> hold(lock_);
  givenWay_.try_emplace(id, GivenWay{user, nextOrder_++});
  EndForWaitingLocked();
}

void HelperBudget::EndForWaitingLocked() {
  for (Request* r : waiting_) {
    if (!r->first && !r->user.empty() && users_.at(r->user).held == 0) EndLongestLocked(*r);
  }
}

void HelperBudget::MarkLong(const std::string& user) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!use_) return;
  use_->MarkLong(user);
  EndForWaitingLocked();
}

bool HelperBudget::EndedEarlyOf(std::uint64_t id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = givenWay_.find(id);
  return it != givenWay_.end() && it->second.ended;
}

bool HelperBudget::EndLongestLocked(Request& request) {
  if (!QuietLocked(request.user)) return false;
  GivenWay* longest = nullptr;
  for (auto& [id, conversion] : givenWay_) {
    if (conversion.ended || conversion.user == request.user || (use_ && QuietLocked(conversion.user))) continue;
    if (longest == nullptr || conversion.since < longest->since) longest = &conversion;
  }
  if (longest == nullptr) return false;
  longest->ended = true;
  request.first = true;
  return true;
}

std::optional<HelperBudget::Reservation> HelperBudget::ReserveSpare(std::uint64_t bytes, std::uint64_t leaveBytes,
                                                                    bool claim) {
  std::lock_guard<std::mutex> hold(lock_);
  if (HopelessLocked(bytes)) return std::nullopt;
  if (spareClaim_ == bytes && spareClaimHeld_) {
    // The room set aside for the claim is the spare's now (still counted in reserved_).
    spareClaim_ = 0;
    spareClaimHeld_ = false;
    return Reservation(this, std::string(), bytes, true);
  }
  const auto refused = [&]() -> std::optional<Reservation> {
    if (claim && spareClaim_ != bytes) {
      if (spareClaimHeld_) reserved_ -= spareClaim_;
      spareClaim_ = bytes;
      spareClaimHeld_ = false;
    }
    return std::nullopt;
  };
  // A quiet user who waits has the first claim on the kept room.
  for (const Request* r : waiting_) {
    if (QuietLocked(r->user)) return refused();
  }
  const std::uint64_t twice = TwiceLocked();
  if (reserved_ > twice || twice - reserved_ < bytes || twice - reserved_ - bytes < leaveBytes) return refused();
  if (spareClaim_ != 0 && !spareClaimHeld_) spareClaim_ = 0;  // granted: the claim is met
  reserved_ += bytes;
  return Reservation(this, std::string(), bytes, true);
}

void HelperBudget::DropSpareClaim() {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (spareClaimHeld_) reserved_ -= spareClaim_;
    spareClaim_ = 0;
    spareClaimHeld_ = false;
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

void HelperBudget::ClaimLocked() {
  if (spareClaim_ == 0 || spareClaimHeld_) return;
  const std::uint64_t twice = TwiceLocked();
  if (reserved_ > twice || twice - reserved_ < spareClaim_) return;
  reserved_ += spareClaim_;
  spareClaimHeld_ = true;
}

void HelperBudget::MeasureUse(std::shared_ptr<Use> use) {
  std::lock_guard<std::mutex> hold(lock_);
  use_ = std::move(use);
}

void HelperBudget::SetKept(std::uint64_t keptBytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (kept_ == keptBytes) return;
    kept_ = keptBytes;
    ServeLocked();
  }
  served_.notify_all();
}

bool HelperBudget::Quiet(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  return QuietLocked(user);
}

bool HelperBudget::SpareFor(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (QuietLocked(user)) return true;
  for (const auto& [name, his] : users_) {
    if (name != user && (his.held > 0 || his.waiting > 0)) return false;
  }
  return true;
}

std::optional<HelperBudget::Reservation> HelperBudget::Reserve(const std::string& user, std::uint64_t bytes,
                                                               std::uint64_t leastBytes,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               const std::function<void()>& noRoom) {
  std::unique_lock<std::mutex> hold(lock_);
  if (HopelessLocked(bytes)) return std::nullopt;
  if (leastBytes == 0 || leastBytes > bytes) leastBytes = bytes;
  Request me{user, bytes, leastBytes, nextOrder_++};
  waiting_.push_back(&me);
  ++users_[user].waiting;
  bool others = false;  // whether serving granted a request of another thread
  ServeLocked();
  if (!me.granted && !user.empty() && users_.at(user).held == 0) EndLongestLocked(me);
  if (!me.granted && noRoom && !me.first) {
    // Outside the lock: stopping a helper may take a while, and the releases it waits for meanwhile
    // must not wait for it. `me` stays in its place and may be granted now. Not for a request a
    // conversion was asked to end for: its room comes back as soon as that helper is stopped.
    hold.unlock();
    noRoom();
    hold.lock();
  }
  if (!me.granted) {
    // The budget may be lowered while this waits; a request it can no longer hold stops waiting.
    served_.wait_until(hold, deadline, [&] { return me.granted || HopelessLocked(bytes); });
    if (!me.granted) {
      // Leaving may unblock the requests behind this one.
      waiting_.remove(&me);
      --users_[user].waiting;
      ForgetIdleLocked(user);
      others = ServeLocked();
    }
  }
  const bool granted = me.granted;
  const std::uint64_t id = nextId_++;
  hold.unlock();
  if (others) served_.notify_all();
  if (!granted) return std::nullopt;
  return Reservation(this, user, me.grantedBytes, false, id);
}

bool HelperBudget::ServeLocked() {
  // The spare's claim comes before every waiting request.
  ClaimLocked();
  bool any = false;
  for (;;) {
    // In turn: the least recent use first, then the fewest reservations held, then the user
    // served longest ago, then the request waiting longest. Every waiting request's user is
    // known (it awaits one). Each user's use is read once per round.
    std::map<std::string, std::int64_t> ranks;
    for (const Request* r : waiting_) ranks.emplace(r->user, use_ ? use_->Rank(r->user) : 0);
    std::vector<Request*> turn(waiting_.begin(), waiting_.end());
    std::sort(turn.begin(), turn.end(), [&](const Request* a, const Request* b) {
      if (a->first != b->first) return a->first;
      const std::int64_t ra = ranks.at(a->user);
      const std::int64_t rb = ranks.at(b->user);
      if (ra != rb) return ra < rb;
      const User& ua = users_.at(a->user);
      const User& ub = users_.at(b->user);
      if (ua.held != ub.held) return ua.held < ub.held;
      if (ua.lastServed != ub.lastServed) return ua.lastServed < ub.lastServed;
      return a->order < b->order;
    });
    // Two rooms, each served strictly in turn: the budget itself, and the spare room up to twice
    // the budget that only a known user holding nothing may take (all he asks, or what is left
    // when that is at least his least), below the kept room unless he is quiet. A request that
    // may not go into the kept room holds back from the spare room only those that may not
    // either: a quiet user's view after it in turn still takes the kept room, which it never can.
    bool budgetBlocked = false, spareBlocked = false, belowKeptBlocked = false;
    Request* next = nullptr;
    std::uint64_t bytes = 0;
    for (Request* r : turn) {
      if (HopelessLocked(r->bytes)) continue;  // it leaves when it wakes
      const bool quiet = !r->user.empty() && QuietLocked(r->user);
      if (!spareBlocked && !(belowKeptBlocked && !quiet) && !r->user.empty() && users_.at(r->user).held == 0) {
        // budget_ <= 2^63 in practice; computed without overflow all the same.
        const std::uint64_t twice = TwiceLocked();
        const std::uint64_t top = quiet ? twice : (twice > kept_ ? twice - kept_ : 0);
        const std::uint64_t left = reserved_ < top ? top - reserved_ : 0;
        if (left >= r->least) {
          next = r;
          bytes = std::min(left, r->bytes);
          break;
        }
        (quiet ? spareBlocked : belowKeptBlocked) = true;
      }
      if (!budgetBlocked) {
        if (reserved_ <= budget_ - r->bytes) {
          next = r;
          bytes = r->bytes;
          break;
        }
        budgetBlocked = true;
      }
      if (budgetBlocked && spareBlocked) break;
    }
    if (!next) return any;
    GrantLocked(*next, bytes);
    any = true;
  }
}

void HelperBudget::GrantLocked(Request& request, std::uint64_t bytes) {
  request.granted = true;
  request.grantedBytes = bytes;
  reserved_ += bytes;
  User& user = users_.at(request.user);
  ++user.held;
  --user.waiting;
  user.lastServed = nextOrder_++;
  waiting_.remove(&request);
  if (use_) use_->Begin(request.user);
}

void HelperBudget::ForgetIdleLocked(const std::string& user) {
  const auto it = users_.find(user);
  if (it != users_.end() && it->second.held <= 0 && it->second.waiting <= 0) users_.erase(it);
}

void HelperBudget::Give(const std::string& user, std::uint64_t bytes, bool spare, std::uint64_t id) {
  bool any = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    reserved_ -= bytes;
    givenWay_.erase(id);
    if (!spare) {
      const auto it = users_.find(user);
      if (it != users_.end()) --it->second.held;
      if (use_) use_->End(user);
      ForgetIdleLocked(user);
    }
    any = ServeLocked();
  }
  if (any) served_.notify_all();
}

void HelperBudget::SetBudget(std::uint64_t budgetBytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (budget_ == budgetBytes) return;
    budget_ = budgetBytes;
    ServeLocked();
  }
  // Also wakes the requests the new budget can no longer hold.
  served_.notify_all();
}

std::uint64_t HelperBudget::Budget() const {
  std::lock_guard<std::mutex> hold(lock_);
  return budget_;
}

std::uint64_t HelperBudget::Reserved() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reserved_;
}

int HelperBudget::Waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(waiting_.size());
}

int HelperBudget::Held(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second.held;
}

}  // namespace quodeck::office

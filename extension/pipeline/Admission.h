// Admission: the one owner of who converts next, for the retrieve and conversion pools and the
// office helpers. The pools' shares (PoolShare.h), the queues' places (UserPlaces.h) and the
// helpers' budget and lives (components/engines/office/HelperBudget.h, general/HelperLives.h)
// count what each user holds and ask this unit; an engine asks it through the ticket of the view
// it converts (ConversionTicket.h, abi/IAdmission.h). Its rules, all of them:
//  1. Use: the processor time a user's views spent (their helpers' own accounting, and the pool
//     threads that ran them), each second's weight halving every 5 minutes; one meter, one key
//     per user (case ignored). Never wall-clock time: under a crowd every conversion is slow.
//  2. Quiet: a user whose use is under 10 s, who has no other view under way, and who has not
//     asked for a view while another of his was under way in the last 2 minutes (a crowd's users
//     ask for several at once from their first moment, and one refused for his share of a queue
//     asks again: by his views under way at one moment he may look like a reader).
//  3. Turn, of the views waiting for a thread or for a helper: one that has waited 5 s goes
//     first, the longest waiting first (so none starves); then users with nothing running;
//     then the least use in whole seconds; equals in the asker's order (by user in turn, or as
//     they came).
//  4. The kept: each conversion pool's last free thread and the helpers' place past the
//     processors for a quiet user; the warm spare helper for a quiet user, or any user while no
//     other user has a view under way and each of his is converting (a user alone: his letter
//     after his own workbook takes it; not a flood, whose views wait behind his conversions), or
//     a document of rule 7 asked by a user who asks for one view at a time (not a flood's); any
//     other view converts at a low priority.
//  5. Give way: a conversion whose helpers spent 3 s of processor time, or that began as a quiet
//     user's and whose user is neither quiet nor alone any more (a crowd's first view looks like
//     a reader's until his others come), runs on at a low priority and holds neither a thread of
//     its pool nor its place among the helpers'.
//  6. Ending early: only the helpers' memory guard ends a conversion for the others' sake;
//     nothing else ends one before its end or its time limit.
//  7. No starvation: a document that failed for the server's capacity (no room, its helper ended
//     for the others or gone, its time limit reached without the processors or at the low
//     priority) is never failed so again: asked again, its view goes first of those waiting for
//     a helper, does not give way and is not ended for the others; for a user who asks for one
//     view at a time its helper runs at the normal priority (the warm spare is for it too).
//
// A view is under way from the moment the map of commands takes it until it leaves it
// (ViewBegins, ViewEnds: CCommandMap tells; one refused before, ViewRefused: the intake's
// queue check tells); a conversion runs while its ticket is open
// (ConversionBegins, ConversionEnds). The clock is injectable: the rules are tested on a clock
// a test moves, with use added by hand (no sleep, no real processor time).
//
// Thread-safe. Lock order: a leaf (its lock and the meter's, taken after it); callers may hold
// their own locks (a pool's, the map of commands', the helpers' budget's) when they ask.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/RecentUse.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

// The figures of the admission's rules (below); a test may set its own.
struct AdmissionKnobs {
  std::chrono::seconds halfLife{300};
  double quietSeconds = 10.0;
  std::chrono::milliseconds agedAfter{5000};
  // How long asking for a view while another was under way keeps a user from quiet (rule 2).
  std::chrono::seconds severalAtOnce{120};
  double giveWaySeconds = 3.0;
  // How long a document that failed for the server's capacity is remembered (rule 7).
  std::chrono::minutes rememberFailed{60};
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  using Knobs = AdmissionKnobs;

  // The order of a waiting view: lower goes first. Keys made at one moment compare; a key
  // changes as the view waits and its user converts. Key() packs it into 64 bits (the ticket
  // hands that across the engines' interface): the tier in the top two bits, then, for an aged
  // view, the longest wait first, else the use in whole seconds.
  struct Turn {
    enum Tier : std::uint8_t { kAged = 0, kNoneRunning = 1, kRunning = 2 };
    Tier tier = kNoneRunning;
    std::uint64_t rank = 0;  // kAged: the larger the wait the smaller; else whole seconds of use
    std::uint64_t Key() const;
    friend bool operator<(const Turn& a, const Turn& b) { return a.Key() < b.Key(); }
    friend bool operator==(const Turn& a, const Turn& b) { return a.Key() == b.Key(); }
  };

  explicit Admission(Now now = {}, Knobs knobs = Knobs());
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // ---- What the mechanisms tell it (an empty user is nobody's: ignored) ----
  void ViewBegins(const std::string& user);
  void ViewEnds(const std::string& user);
  // A view of `user` refused before the map of commands took it (his share of a full queue): he
  // asked all the same, and asking while another of his is under way is rule 2's.
  void ViewRefused(const std::string& user);
  void ConversionBegins(const std::string& user);
  void ConversionEnds(const std::string& user);
  // `seconds` of processor time spent for `user`.
  void Spent(const std::string& user, double seconds);

  // ---- What it decides ----
  // Rule 3 for a view of `user` that has waited `waited` so far; `runningHere`: the asking pool
  // runs something of his now (a download, say, which is no conversion but runs all the same);
  // `document`: the view's (its cache id; rule 7), empty when unknown.
  Turn TurnOf(const std::string& user, Clock::duration waited, bool runningHere = false,
              const std::string& document = std::string()) const;
  // Rule 2 and rule 4. An empty user is never quiet, and never alone; `document`: the view's
  // (rule 7), empty when unknown.
  bool Quiet(const std::string& user) const;
  bool MayUseSpare(const std::string& user, const std::string& document = std::string()) const;
  // Rule 5: whether a conversion of `document` whose helpers spent `spentSeconds` on it gives
  // way; `user`: its user, given when the conversion began as a quiet user's (empty: judged by
  // the time alone).
  bool GivesWay(double spentSeconds, const std::string& document = std::string(),
                const std::string& user = std::string()) const;
  // Rule 6 and 7: the helpers' guard would end the conversion of `document` (the view's cache id)
  // for the others' sake: true, remembering the document as failed for capacity, when it may;
  // false for a document that failed so before. An empty document may always be ended.
  bool EndForOthers(const std::string& document);
  // Rule 7: the conversion of `document` failed for the server's capacity (not the document's
  // doing); its next view is not failed so. An empty document is not remembered.
  void FailedForCapacity(const std::string& document);
  bool FailedBefore(const std::string& document) const;

  // ---- Figures (the queues' crowding order, logs, tests) ----
  double Use(const std::string& user) const;
  // Use in whole seconds: users a few milliseconds apart are equals.
  std::int64_t Rank(const std::string& user) const;
  int ViewsUnderWay(const std::string& user) const;
  int ConversionsRunning(const std::string& user) const;
  Clock::time_point ClockNow() const { return now_(); }
  const Knobs& Figures() const { return knobs_; }

 private:
  struct User {
    int views = 0;        // under way (in the map of commands)
    int conversions = 0;  // running (tickets open)
  };
  static ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }
  bool QuietLocked(const ci_string& user) const;
  // No other view of his under way, and none asked for while another was in the last 2 minutes.
  bool OneAtATimeLocked(const ci_string& user) const;
  void ForgetLocked(std::map<ci_string, User>::iterator it);
  bool FailedLocked(const ci_string& document, Clock::time_point now) const;
  bool SeveralLocked(const ci_string& user, Clock::time_point now) const;
  void TidyFailedLocked(Clock::time_point now);

  Now now_;
  Knobs knobs_;
  RecentUse<ci_string> use_;
  mutable std::mutex lock_;  // guards what follows
  std::map<ci_string, User> users_;  // only users with a view under way or a conversion running
  std::map<ci_string, Clock::time_point> failed_;  // documents that failed for capacity, and when
  std::map<ci_string, Clock::time_point> several_;  // users who asked for several at once, and when
};

}  // namespace quodeck::extension

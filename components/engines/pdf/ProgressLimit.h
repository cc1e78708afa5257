// The time limit of one helper run, counted by progress: a run that goes `stall` without a page
// (from its start, or from its last page) has stopped making progress and is ended, while one
// that keeps producing pages goes on past `stall`, up to the overall cap `overall` from its
// start, which ends any run however it progresses (a document of many slow pages is still
// bounded). The times come from the caller, so a test can drive it on a clock of its own.
//
//   ProgressLimit limit(clock(), job.timeLimit, OverallCap(job.timeLimit));
//   while (...) { wait for a page until limit.Deadline(); on a page: limit.Progress(clock()); }
//   limit.Expired(clock()) says why a wait that timed out ended.
#pragma once

#include <algorithm>
#include <chrono>

namespace quodeck::pdfengine {

class ProgressLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;
  enum class Why { None, Stalled, Overall };

  // The overall cap of a run whose stall limit is `stall`: room for the most pages a conversion
  // may have, each far slower than a usual page, and never below `stall` itself.
  static Duration OverallCap(Duration stall) { return stall * kOverallFactor; }

  // `overall` below `stall` is `stall`; a limit of 0 or less ends the run at its first wait.
  ProgressLimit(TimePoint start, Duration stall, Duration overall)
      : start_(start), last_(start), stall_(stall), overall_(std::max(stall, overall)) {}

  // A page arrived at `now` (a time before the last progress counts as the last progress).
  void Progress(TimePoint now) { last_ = std::max(last_, now); }

  // The moment the run ends unless a page comes first.
  TimePoint Deadline() const { return std::min(last_ + stall_, start_ + overall_); }

  // Why the run must end at `now`: None while it may go on; Overall once the cap is reached
  // (even when it is also stalled), else Stalled once `stall` has passed since the last page.
  Why Expired(TimePoint now) const {
    if (now >= start_ + overall_) return Why::Overall;
    if (now >= last_ + stall_) return Why::Stalled;
    return Why::None;
  }

  Duration Stall() const { return stall_; }
  Duration Overall() const { return overall_; }

 private:
  static constexpr int kOverallFactor = 5;
  TimePoint start_, last_;
  Duration stall_, overall_;
};

}  // namespace quodeck::pdfengine

// Pages first..last worked on by several threads at once and handed back in page order: each
// worker takes the next page nobody has (NextPage), works on it and puts its result (Put); one
// taker takes the results in page order (Take), each page once, none missing. Workers never run
// more than `window` pages ahead of the page the taker waits for, so the results held at any
// moment are at most `window` (the memory of a conversion stays bounded however slow its
// answers are read).
//
//   PageSequencer<Answer> pages(first, last, 2 * workers);
//   workers: int n; while (pages.NextPage(n)) pages.Put(n, Work(n));
//   taker:   int n; Answer a; while (pages.Take(n, a)) { send a; on a failure: pages.Stop(); }
//
// Every page a worker takes must get its Put (a failure is a result like any other), or the
// taker waits for it forever. Stop() ends the run early: NextPage and Take answer false from
// then on (a worker finishes the page it has). Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace quodeck::pdfengine {

template <class Result>
class PageSequencer {
 public:
  // No pages when `last` < `first`; a window below 1 is 1.
  PageSequencer(int first, int last, int window)
      : next_(first), taken_(first), last_(last), window_(std::max(1, window)) {}

  // The next page for a worker; waits while it would be `window` or more pages ahead of the one
  // the taker waits for. False once every page has gone to a worker, or after Stop().
  bool NextPage(int& page) {
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [&] { return stopped_ || next_ > last_ || next_ - taken_ < window_; });
    if (stopped_ || next_ > last_) return false;
    page = next_++;
    return true;
  }

  // The result of a page given by NextPage (once per page).
  void Put(int page, Result result) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_.emplace(page, std::move(result));
    }
    ready_.notify_all();
  }

  // Waits for the result of the next page in order. False when every page has been taken, or
  // after Stop().
  bool Take(int& page, Result& result) {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] { return stopped_ || taken_ > last_ || done_.count(taken_) != 0; });
    if (stopped_ || taken_ > last_) return false;
    const auto it = done_.find(taken_);
    page = it->first;
    result = std::move(it->second);
    done_.erase(it);
    ++taken_;
    hold.unlock();
    room_.notify_all();
    return true;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopped_ = true;
      done_.clear();
    }
    room_.notify_all();
    ready_.notify_all();
  }

  // How many results are put and not yet taken (at most the window).
  std::size_t Held() const {
    std::lock_guard<std::mutex> hold(lock_);
    return done_.size();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable room_, ready_;
  int next_;   // the next page for a worker
  int taken_;  // the page the taker waits for
  const int last_;
  const int window_;
  bool stopped_ = false;
  std::map<int, Result> done_;
};

}  // namespace quodeck::pdfengine

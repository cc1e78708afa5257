// Which served files are due a new last-write time. Stamping the file at every show would cost
// five system calls each time; the stamp only matters to the folder scan after a restart
// without "CacheTable.txt" (PersistenceCache), which expires a conversion folder its lifetime
// (setting 9, whole minutes) after the latest last-write time of its files. A stamp at most
// kTouchIntervalSeconds old shortens that by less than the lifetime's own resolution, so a file
// is stamped at most once per interval, remembered here in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quodeck::extension {

// The stamp's interval: one minute, the resolution of the lifetime it feeds.
inline constexpr std::uint64_t kTouchIntervalSeconds = 60;

// Thread-safe (shows run on many threads); the clock is the caller's (seconds of any steady
// count), so that the ledger itself never reads one.
class TouchLedger {
 public:
  // At most `capacity` files are remembered (at least one).
  explicit TouchLedger(std::size_t capacity = 4096);
  TouchLedger(const TouchLedger&) = delete;
  TouchLedger& operator=(const TouchLedger&) = delete;

  // True when `file` is due a stamp at `nowSeconds`: never stamped, stamped kTouchIntervalSeconds
  // or more before, or at a later time than now (a clock that went back). A true answer counts
  // as the stamp at `nowSeconds`. When the ledger is full, files stamped an interval ago or more
  // are forgotten first, and all when none is: a forgotten file is only stamped again early.
  bool Due(const std::string& file, std::uint64_t nowSeconds);

  // How many files are remembered.
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;  // a leaf
  std::unordered_map<std::string, std::uint64_t> stamped_;
};

}  // namespace quodeck::extension

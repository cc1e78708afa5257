// The directory's recent "nothing there" answers: a user lookup whose search ran and selected
// no entry, or an entry without the attribute asked for, is remembered for a short fixed time,
// so that asking again (every request of a user the directory does not know, such as one of
// the host's own users file) answers from here instead of searching once more.
//
// A key is exactly what was searched: where (the namespace and the servers and bind account of
// the configuration), the whole filter, the attribute and the configuration type. Nothing a
// client chooses freely (a session cookie) is part of it, so a client cannot grow the cache by
// varying what it sends besides the user it names. Only not-found answers are kept; a search
// that failed (server down, time-out, refused bind, several entries selected) is never put
// here by its callers, and the next lookup searches again.
//
// Bounded: at most `capacity` keys; storing into a full cache drops the expired keys, then the
// oldest. Thread-safe: one mutex, held for the map operation only (never across a search).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/framework/Clocks.h"
#include "platform/win32/Types.h"

namespace quodeck::directory {

class NotFoundCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a not-found answer is kept. Short enough that a user newly added to the directory
  // is found within a minute; long enough that a signed-in client whom the directory does not
  // know can no longer turn each of its requests into a directory search.
  static constexpr std::chrono::seconds kLifetime{60};
  // Keys kept at most: a burst of distinct unknown names costs memory up to this bound only.
  static constexpr std::size_t kCapacity = 4096;

  // What a lookup searched. Parts are compared whole (a separator inside one cannot make two
  // keys equal).
  struct Key {
    std::string where;      // namespace and directory target (servers, bases, bind account)
    std::string filter;     // the whole filter sent
    std::string attribute;  // the one attribute asked for (byte-wise)
    int configType = 0;     // the lookup's configuration type
  };

  // `clock` tells the time: the framework's steady clock (FrameworkSteadyNow, which a host test
  // moves forward) unless a test injects another.
  explicit NotFoundCache(std::size_t capacity = kCapacity, std::chrono::steady_clock::duration lifetime = kLifetime,
                         Clock clock = &platform::framework::FrameworkSteadyNow);
  NotFoundCache(const NotFoundCache&) = delete;
  NotFoundCache& operator=(const NotFoundCache&) = delete;

  // True when `key` was stored as not found less than the lifetime ago; `result` then holds
  // the HRESULT the search gave. False (and `result` untouched) otherwise; an expired key is
  // dropped.
  bool Find(const Key& key, HRESULT& result);
  // Stores `key` as not found now, with the search's failure `result` (replacing an older
  // entry of the key and starting its lifetime again). A success code is not stored.
  void Remember(const Key& key, HRESULT result);
  void Clear();
  // Keys held now, expired ones not yet dropped included.
  std::size_t Size() const;

  // The one cache of the process, used by CADUserConfig::GetProperty.
  static NotFoundCache& Process();

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point stored;
    HRESULT result;
  };
  static std::string Text(const Key& key);
  // Drops the entries stored `lifetime_` or longer before `now`; under the lock.
  void DropExpired(std::chrono::steady_clock::time_point now);

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration lifetime_;
  const Clock clock_;
  mutable std::mutex mutex_;
  // Oldest first: every entry is stored at "now" and the lifetime is fixed, so this is also the
  // order in which entries expire.
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace quodeck::directory

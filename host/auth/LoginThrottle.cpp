/*
 * Keeps a map from key to failure count and end of block, and answers from it whether a key must
 * wait. Failed is the one method that adds entries; Blocked only reads them and Succeeded erases
 * one. All three take the same mutex.
 */
#include "host/auth/LoginThrottle.h"

#include <algorithm>
#include <cstdint>

#include "host/net/HttpMessage.h"

namespace host::auth {

LoginThrottle::LoginThrottle(ThrottleOptions options) : options_(std::move(options)) {}

bool LoginThrottle::Stale(const Entry& entry, Clock::time_point now) const {
  return now >= entry.blockedUntil + options_.window;
}

bool LoginThrottle::Blocked(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && Now() < it->second.blockedUntil;
}

void LoginThrottle::Failed(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.maxKeys) {
      // The sweep over the whole map is paid only when a new key finds it full.
      std::erase_if(entries_, [&](const auto& item) { return Stale(item.second, now); });
      if (entries_.size() >= options_.maxKeys) return;
    }
    it = entries_.emplace(key, Entry{}).first;
  } else if (Stale(it->second, now)) {
    it->second = Entry{};
  }
  Entry& entry = it->second;
  ++entry.count;
  entry.last = now;
  entry.blockedUntil = now;
  if (entry.count >= options_.failures) {
    // The delay doubles with every failure past the limit; the shift is capped before it can
    // overflow.
    const unsigned doublings = std::min(entry.count - options_.failures, 30u);
    // With the default options the 5th failure blocks for 1 s, the 6th for 2 s, and the 11th for
    // 60 s, since its 64 s exceed the maximum.
    auto delay = options_.firstDelay * (std::int64_t{1} << doublings);
    entry.blockedUntil = now + std::min<std::chrono::milliseconds>(delay, options_.maxDelay);
  }
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

std::string UserThrottleKey(std::string_view typedUser) {
  const std::size_t backslash = typedUser.rfind('\\');
  if (backslash != std::string_view::npos) typedUser.remove_prefix(backslash + 1);
  // `CORP\Anna` becomes `user:anna`. The prefix keeps a user name from sharing an entry with an
  // address of the same text.
  std::string key = "user:";
  key += net::ToLowerAscii(typedUser);
  return key;
}

std::string AddressThrottleKey(std::string_view address) { return "address:" + std::string(address); }

}  // namespace host::auth

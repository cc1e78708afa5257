// Slows down password guessing: wrong logins are counted per key (a user name, a client
// address), and a key with `failures` or more within `window` is blocked for a while after its
// latest one: `firstDelay`, doubling with every further failure, at most `maxDelay`. While a
// key is blocked its logins are refused without a check (a check would cost a password
// derivation). A key's count starts again after a quiet `window` (no failure for that long
// after its block ended); a good login clears the key of its user (not of its address: one
// account of his own must not let a guesser clear his address).
//
// A cached good login never reaches this (it needs no check), so a user whose name is being
// guessed keeps working from the browser that logged in before.
//
// At most `maxKeys` keys are kept; when full, keys neither blocked nor recent are dropped, and
// a failure of a new key while still full is not counted.
//
// Thread-safe. The clock is injectable: tests move it instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace host::auth {

struct ThrottleOptions {
  unsigned failures = 5;
  std::chrono::seconds window{60};
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{60000};
  std::size_t maxKeys = 100000;
  // Default: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottleOptions options = {});

  // Whether logins of `key` are refused without a check now.
  bool Blocked(const std::string& key);
  // A wrong password (or unknown user) for `key`.
  void Failed(const std::string& key);
  // A good login: `key` starts again.
  void Succeeded(const std::string& key);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    unsigned count = 0;
    Clock::time_point last;          // the latest failure
    Clock::time_point blockedUntil;  // == last when not blocked
  };
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }
  // Whether `entry` has been quiet for a window after its block.
  bool Stale(const Entry& entry, Clock::time_point now) const;

  const ThrottleOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The throttle keys of a login: the typed user name without its domain, in lower case, and the
// client's address.
std::string UserThrottleKey(std::string_view typedUser);
std::string AddressThrottleKey(std::string_view address);

}  // namespace host::auth

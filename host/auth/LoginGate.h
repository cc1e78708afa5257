// Where the host's requests log in. A login that needs no password check (anonymous, no or a
// malformed Authorization header, a good login still in the cache: BasicLogin::TryQuick) is
// answered at once on the caller's thread. Any other runs on the gate's own small pool, never
// on the caller's (the workers that serve requests), so wrong passwords that cost a derivation
// each can keep only this pool busy: a request with a cached login never waits behind them.
//
// The pool's queue is bounded: with `threads` checks running and `queue` waiting, a further
// login that needs a check is answered Busy at once (the host answers 503), never held.
// Wrong logins are slowed down per user and per client address (LoginThrottle): while either
// is blocked, a login that needs a check is refused without one.
//
// Stop (also the destructor) ends the pool after every queued check has run and called back.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/auth/BasicLogin.h"
#include "host/auth/LoginThrottle.h"

namespace host::auth {

struct LoginGateOptions {
  unsigned threads = 2;
  unsigned queue = 64;
  ThrottleOptions throttle;
};

class LoginGate {
 public:
  // `login` must outlive the gate.
  LoginGate(BasicLogin& login, LoginGateOptions options);
  ~LoginGate();  // Stop()
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // The login of a request for `rule` with its Authorization header (nullptr: none) from the
  // client at `address`: the result now, or nullopt when the check was queued; `later` then gets
  // the result on a pool thread. `later` is never called when a result is returned.
  std::optional<LoginResult> Check(const config::AuthRule* rule, const std::string* authorization,
                                   const std::string& address, std::function<void(LoginResult)> later);

  // Runs what is queued, then ends the pool; later Checks that need a check are Busy. Once.
  void Stop();

  // Checks running or waiting now.
  std::size_t Outstanding() const { return outstanding_.load(); }

 private:
  struct Pool;
  BasicLogin& login_;
  const LoginGateOptions options_;
  LoginThrottle throttle_;
  std::atomic<std::size_t> outstanding_{0};
  std::unique_ptr<Pool> pool_;
};

}  // namespace host::auth

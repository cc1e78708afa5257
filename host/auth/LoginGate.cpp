/*
 * Splits logins into those answered on the caller's thread and those handed to worker threads that
 * share one queue. Check first tries the answers that need no worker, then the throttle, then
 * claims one of a bounded number of places before it queues the work. The worker tells the
 * throttle how the login went, gives the place back and calls back. The pool's mutex guards the
 * queue and the stop flag; the count of places is an atomic of its own.
 */
#include "host/auth/LoginGate.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/auth/BasicCredentials.h"

namespace host::auth {

struct LoginGate::Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  // The lock covers only the taking of work, so checks run side by side. Once stopping is set the
  // wait no longer blocks, and the loop drains the queue before it ends.
  void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, and nothing left
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }
};

LoginGate::LoginGate(BasicLogin& login, LoginGateOptions options)
    : login_(login), options_(std::move(options)), throttle_(options_.throttle), pool_(std::make_unique<Pool>()) {
  // At least one thread is started even when the options say 0, or queued work would never run.
  for (unsigned i = 0; i < std::max(1u, options_.threads); ++i) pool_->threads.emplace_back([pool = pool_.get()] { pool->Run(); });
}

LoginGate::~LoginGate() { Stop(); }

void LoginGate::Stop() {
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    // The destructor comes here again after an explicit Stop; the flag keeps the threads from
    // being joined twice.
    if (pool_->stopping) return;
    pool_->stopping = true;
  }
  pool_->wake.notify_all();
  for (std::thread& thread : pool_->threads) thread.join();
}

std::optional<LoginResult> LoginGate::Check(const config::AuthRule* rule, const std::string* authorization,
                                            const std::string& address, std::function<void(LoginResult)> later) {
  // An anonymous path asks nobody: never queued (the host answers such requests on the thread
  // that read them).
  if (rule == nullptr || rule->scheme == config::AuthScheme::Anonymous) return login_.Authenticate(rule, authorization);
  if (std::optional<LoginResult> quick = login_.TryQuick(rule, authorization)) return quick;

  LoginResult refused;
  refused.kind = LoginResult::Kind::Refused;
  refused.realm = rule != nullptr && !rule->realm.empty() ? rule->realm : kDefaultRealm;
  // Stays empty when no readable credentials came; the work below then leaves the throttle alone.
  std::string userKey;
  if (authorization != nullptr) {
    BasicCredentials credentials;
    if (ParseBasicAuthorization(*authorization, credentials) == BasicParse::Ok) {
      userKey = UserThrottleKey(credentials.user);
      WipeText(credentials.password);
    }
  }
  const std::string addressKey = AddressThrottleKey(address);
  if ((!userKey.empty() && throttle_.Blocked(userKey)) || throttle_.Blocked(addressKey)) return refused;

  LoginResult busy;
  busy.kind = LoginResult::Kind::Busy;
  // Room for one more: every thread busy and the queue full is the bound.
  const std::size_t bound = std::size_t{std::max(1u, options_.threads)} + options_.queue;
  // With 2 threads and a queue of 64 the bound is 66. A failed exchange reloads `now`, so the
  // bound is tested again before each try and two callers cannot both take the last place.
  std::size_t now = outstanding_.load();
  do {
    if (now >= bound) return busy;
  } while (!outstanding_.compare_exchange_weak(now, now + 1));

  // The header is copied because the caller's string may be gone when a worker runs; `rule` stays
  // a plain pointer and must live until then.
  std::optional<std::string> header = authorization != nullptr ? std::optional<std::string>(*authorization) : std::nullopt;
  auto work = [this, rule, header = std::move(header), userKey, addressKey, later = std::move(later)]() mutable {
    LoginResult result = login_.Authenticate(rule, header ? &*header : nullptr);
    if (header) WipeText(*header);
    // Only a password that was checked and wrong counts: a request without credentials (a
    // browser's first) is no guess.
    if (result.kind == LoginResult::Kind::Refused && !userKey.empty()) {
      throttle_.Failed(userKey);
      throttle_.Failed(addressKey);
    } else if (result.kind == LoginResult::Kind::Accepted && !userKey.empty()) {
      throttle_.Succeeded(userKey);
    }
    --outstanding_;
    later(std::move(result));
  };
  {
    // Stop sets the flag under this same mutex, so nothing is queued after the workers have
    // drained the queue and left.
    std::lock_guard<std::mutex> lock(pool_->mutex);
    if (!pool_->stopping) {
      pool_->queue.push_back(std::move(work));
      pool_->wake.notify_one();
      return std::nullopt;
    }
  }
  --outstanding_;
  return busy;
}

}  // namespace host::auth

// The login gate: what needs no check is answered on the caller's thread, checks run on the
// gate's pool with a bounded queue, and wrong logins are slowed per user and per address (on a
// clock the test moves).
#include "host/auth/LoginGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tests/host/auth/AuthTestSupport.h"

namespace {

using namespace std::chrono_literals;
using host::auth::LoginGate;
using host::auth::LoginGateOptions;
using host::auth::LoginResult;
using quodeck::test::auth::Basic;
using Kind = LoginResult::Kind;

// "alice:right" is good after a check, "alice:cached" good without one; any other password is
// checked and wrong. Checks wait while the test holds them; each records its thread.
class CheckedLogin final : public host::auth::BasicLogin {
 public:
  LoginResult Authenticate(const host::config::AuthRule*, const std::string* authorization) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++checks_;
    checkThread_ = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    LoginResult result;
    result.kind = authorization != nullptr && *authorization == Basic("alice:right") ? Kind::Accepted : Kind::Refused;
    return result;
  }
  std::optional<LoginResult> TryQuick(const host::config::AuthRule*, const std::string* authorization) override {
    if (authorization == nullptr) return LoginResult{};
    if (*authorization != Basic("alice:cached")) return std::nullopt;
    LoginResult result;
    result.kind = Kind::Accepted;
    return result;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = hold;
    changed_.notify_all();
  }
  bool WaitChecks(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return checks_ >= count; });
  }
  int Checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  std::thread::id CheckThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checkThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int checks_ = 0;
  std::thread::id checkThread_;
};

class LoginGateTest : public ::testing::Test {
 protected:
  LoginGateOptions Options(unsigned threads, unsigned queue) {
    LoginGateOptions options;
    options.threads = threads;
    options.queue = queue;
    options.throttle.now = [this] { return now_.load(); };
    return options;
  }

  // A check through `gate`, waited for: the result, and whether it was queued.
  LoginResult Checked(LoginGate& gate, const std::string& clear, const std::string& address, bool* queued = nullptr) {
    const std::string header = Basic(clear);
    auto promise = std::make_shared<std::promise<LoginResult>>();
    std::future<LoginResult> later = promise->get_future();
    std::optional<LoginResult> now = gate.Check(&rule_, &header, address, [promise](LoginResult r) { promise->set_value(r); });
    if (queued != nullptr) *queued = !now;
    if (now) return *now;
    if (later.wait_for(20s) != std::future_status::ready) return LoginResult{Kind::Failed};
    return later.get();
  }

  host::config::AuthRule rule_{"/secure", host::config::AuthScheme::BasicUsers, "users", "Test"};
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point() + 1000h};
  CheckedLogin login_;
};

TEST_F(LoginGateTest, ChecksRunOnThePoolAndWhatNeedsNoneIsAnsweredAtOnce) {
  LoginGate gate(login_, Options(1, 4));
  bool queued = false;
  EXPECT_EQ(Checked(gate, "alice:right", "10.0.0.1", &queued).kind, Kind::Accepted);
  EXPECT_TRUE(queued);
  EXPECT_NE(login_.CheckThread(), std::this_thread::get_id());

  login_.Hold(true);
  const std::string wrong = Basic("alice:wrong");
  std::promise<LoginResult> held;
  ASSERT_FALSE(gate.Check(&rule_, &wrong, "10.0.0.1", [&](LoginResult r) { held.set_value(r); }));
  ASSERT_TRUE(login_.WaitChecks(2));
  // While a check is held: a cached login, no credentials and an anonymous path need no check.
  EXPECT_EQ(Checked(gate, "alice:cached", "10.0.0.1", &queued).kind, Kind::Accepted);
  EXPECT_FALSE(queued);
  std::optional<LoginResult> none = gate.Check(&rule_, nullptr, "10.0.0.1", [](LoginResult) { ADD_FAILURE(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, Kind::Refused);
  login_.Hold(false);
  EXPECT_EQ(held.get_future().get().kind, Kind::Refused);
}

TEST_F(LoginGateTest, AFullQueueIsBusyAtOnceAndStopRunsWhatWaits) {
  auto gate = std::make_unique<LoginGate>(login_, Options(1, 2));
  login_.Hold(true);
  std::atomic<int> called{0};
  const std::string headers[] = {Basic("a:1"), Basic("b:2"), Basic("c:3"), Basic("d:4")};
  ASSERT_FALSE(gate->Check(&rule_, &headers[0], "10.0.0.1", [&](LoginResult) { ++called; }));
  ASSERT_TRUE(login_.WaitChecks(1));
  ASSERT_FALSE(gate->Check(&rule_, &headers[1], "10.0.0.2", [&](LoginResult) { ++called; }));
  ASSERT_FALSE(gate->Check(&rule_, &headers[2], "10.0.0.3", [&](LoginResult) { ++called; }));
  std::optional<LoginResult> busy = gate->Check(&rule_, &headers[3], "10.0.0.4", [&](LoginResult) { ADD_FAILURE(); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, Kind::Busy);
  EXPECT_EQ(gate->Outstanding(), 3u);
  login_.Hold(false);
  gate->Stop();
  EXPECT_EQ(called.load(), 3);
  EXPECT_EQ(gate->Outstanding(), 0u);
}

TEST_F(LoginGateTest, WrongLoginsAreSlowedPerUserAndPerAddress) {
  LoginGate gate(login_, Options(2, 8));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Checked(gate, "alice:wrong", "10.0.0.1").kind, Kind::Refused);
  const int checks = login_.Checks();
  struct Case {
    const char* clear;
    const char* address;
    Kind kind;
    bool checked;
  } blocked[] = {
      {"alice:right", "10.0.0.2", Kind::Refused, false},     // the user is blocked, from anywhere
      {"bob:right", "10.0.0.1", Kind::Refused, false},       // the address is blocked, for anyone
      {"ALICE:right", "10.0.0.3", Kind::Refused, false},     // the same user
      {"alice:cached", "10.0.0.1", Kind::Accepted, false},   // a cached login needs no check
      {"bob:wrong", "10.0.0.2", Kind::Refused, true},        // neither is blocked
  };
  for (const Case& c : blocked) {
    bool queued = false;
    EXPECT_EQ(Checked(gate, c.clear, c.address, &queued).kind, c.kind) << c.clear << " " << c.address;
    EXPECT_EQ(queued, c.checked) << c.clear << " " << c.address;
  }
  EXPECT_EQ(login_.Checks(), checks + 1);

  now_ = now_.load() + 1s;  // the first delay is over
  bool queued = false;
  EXPECT_EQ(Checked(gate, "alice:right", "10.0.0.2", &queued).kind, Kind::Accepted);
  EXPECT_TRUE(queued);
  // The good login cleared the user, not the address it was guessed from.
  EXPECT_EQ(Checked(gate, "alice:wrong", "10.0.0.2", &queued).kind, Kind::Refused);
  EXPECT_TRUE(queued);
  EXPECT_EQ(Checked(gate, "alice:right", "10.0.0.2", &queued).kind, Kind::Accepted);
  EXPECT_TRUE(queued) << "one wrong login after a good one does not block";
  EXPECT_EQ(Checked(gate, "carol:wrong", "10.0.0.1", &queued).kind, Kind::Refused);
  EXPECT_TRUE(queued) << "10.0.0.1's first delay is over";
  EXPECT_EQ(Checked(gate, "carol:wrong", "10.0.0.1", &queued).kind, Kind::Refused);
  EXPECT_FALSE(queued) << "10.0.0.1's sixth failure blocks it again";
}

}  // namespace

// The throttle of wrong logins, on a clock the test moves: blocked after the limit within the
// window, for a delay that doubles up to its cap, free again after a quiet window, cleared by
// a good login, and bounded in the keys it keeps.
#include "host/auth/LoginThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using host::auth::LoginThrottle;
using host::auth::ThrottleOptions;
using Clock = std::chrono::steady_clock;

class LoginThrottleTest : public ::testing::Test {
 protected:
  ThrottleOptions Options() {
    ThrottleOptions options;
    options.now = [this] { return now_; };
    return options;
  }
  void Fail(LoginThrottle& throttle, const std::string& key, int times) {
    for (int i = 0; i < times; ++i) throttle.Failed(key);
  }
  Clock::time_point now_ = Clock::time_point() + 1000h;
};

TEST_F(LoginThrottleTest, TheFifthFailureBlocksForADelayThatDoublesUpToItsCap) {
  LoginThrottle throttle(Options());
  Fail(throttle, "user:alice", 4);
  EXPECT_FALSE(throttle.Blocked("user:alice")) << "four failures are allowed";
  throttle.Failed("user:alice");
  EXPECT_TRUE(throttle.Blocked("user:alice"));
  EXPECT_FALSE(throttle.Blocked("user:bob")) << "keys are apart";

  // Each further failure (after the block ends) doubles the delay: 1 s, 2 s, 4 s, ... 60 s.
  struct Step {
    std::chrono::milliseconds blockedFor;
  } steps[] = {{1000ms}, {2000ms}, {4000ms}, {8000ms}, {16000ms}, {32000ms}, {60000ms}, {60000ms}};
  for (const Step& step : steps) {
    now_ += step.blockedFor - 1ms;
    EXPECT_TRUE(throttle.Blocked("user:alice")) << step.blockedFor.count();
    now_ += 1ms;
    EXPECT_FALSE(throttle.Blocked("user:alice")) << step.blockedFor.count();
    throttle.Failed("user:alice");
  }
}

TEST_F(LoginThrottleTest, AQuietWindowOrAGoodLoginStartsTheCountAgain) {
  LoginThrottle throttle(Options());
  Fail(throttle, "address:10.0.0.1", 4);
  now_ += 60s;  // a quiet window: the four are forgotten
  Fail(throttle, "address:10.0.0.1", 4);
  EXPECT_FALSE(throttle.Blocked("address:10.0.0.1"));
  throttle.Failed("address:10.0.0.1");
  EXPECT_TRUE(throttle.Blocked("address:10.0.0.1"));

  // After a block, the count goes on until a quiet window follows the block's end.
  now_ += 1s + 59s;
  throttle.Failed("address:10.0.0.1");
  EXPECT_TRUE(throttle.Blocked("address:10.0.0.1")) << "the sixth failure within the window";
  now_ += 2s + 60s;
  throttle.Failed("address:10.0.0.1");
  EXPECT_FALSE(throttle.Blocked("address:10.0.0.1")) << "a quiet window after the block started again";

  Fail(throttle, "user:carol", 5);
  EXPECT_TRUE(throttle.Blocked("user:carol"));
  throttle.Succeeded("user:carol");
  EXPECT_FALSE(throttle.Blocked("user:carol"));
  Fail(throttle, "user:carol", 4);
  EXPECT_FALSE(throttle.Blocked("user:carol"));
}

TEST_F(LoginThrottleTest, KeysAreBoundedAndStaleOnesMakeRoom) {
  ThrottleOptions options = Options();
  options.maxKeys = 2;
  LoginThrottle throttle(options);
  Fail(throttle, "a", 5);
  Fail(throttle, "b", 5);
  Fail(throttle, "c", 5);  // no room: not counted
  EXPECT_TRUE(throttle.Blocked("a"));
  EXPECT_TRUE(throttle.Blocked("b"));
  EXPECT_FALSE(throttle.Blocked("c"));
  now_ += 1s + 60s;  // a and b are stale now
  Fail(throttle, "c", 5);
  EXPECT_TRUE(throttle.Blocked("c"));
}

TEST(LoginThrottleKeysTest, AUserKeyIgnoresTheDomainAndTheCase) {
  EXPECT_EQ(host::auth::UserThrottleKey("QUODECK\\Alice"), host::auth::UserThrottleKey("alice"));
  EXPECT_NE(host::auth::UserThrottleKey("alice"), host::auth::AddressThrottleKey("alice"));
}

}  // namespace

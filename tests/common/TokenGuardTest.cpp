/*
 * Drives two scope objects that change the identity of the calling thread: CThreadTokenGuard takes
 * an existing token off and puts it back, CImpersonationScope puts a token on and reverts. The
 * tests look at the thread's token inside and after the scope, on normal exit, on exceptions and
 * with failures injected into the platform calls. Thread token, injected faults and the count of
 * open handles are process or thread state shared by all tests, so the fixture resets or compares
 * them after each one.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "common/CImpersonationScope.h"
#include "common/CThreadTokenGuard.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"

namespace {

using platform::security::CurrentThreadToken;
using platform::security::TokenFromHandle;
using platform::security::TokenInfo;

HANDLE MakeUser(const char* name) {
  TokenInfo info;
  info.user = name;
  info.domain = "QUODECK";
  return platform::security::CreateToken(info);
}

// Gives an empty string when the thread has no token, so a lost impersonation shows as a failed
// comparison with the name and not as a null dereference.
std::string CurrentUser() {
  auto token = CurrentThreadToken();
  return token ? token->Info().user : std::string();
}

// Clears injected faults and any impersonation a failing test left behind.
class TokenGuards : public ::testing::Test {
 protected:
  // The baseline is taken before the test makes a handle, so whatever it creates must be closed by
  // the time TearDown compares the counts.
  void SetUp() override { handles_ = platform::win32::OpenHandleCount(); }
  // The faults go first: with a failing RevertToSelf still injected, the revert that follows would
  // fail too and the identity would leak into the next test.
  void TearDown() override {
    platform::security::testing::FailRevertToSelf(0);
    platform::security::testing::FailSetThreadToken(0);
    ::RevertToSelf();
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }
  std::size_t handles_ = 0;
};

TEST_F(TokenGuards, ThreadGuardRevertsAndRestores) {
  HANDLE alice = MakeUser("alice");
  ASSERT_TRUE(SetThreadToken(nullptr, alice));
  {
    CThreadTokenGuard guard;
    EXPECT_TRUE(guard.TokenHeld());
    EXPECT_EQ(guard.OpenError(), 0u);
    EXPECT_EQ(guard.RevertError(), 0u);
    EXPECT_EQ(CurrentThreadToken(), nullptr);  // runs as the process account
  }
  EXPECT_EQ(CurrentUser(), "alice");
  CloseHandle(alice);
}

TEST_F(TokenGuards, ThreadGuardRestoresTokenWhenScopeLeftByException) {
  HANDLE alice = MakeUser("alice");
  ASSERT_TRUE(SetThreadToken(nullptr, alice));
  // The guard's destructor runs while the stack unwinds, before the exception is caught, so alice
  // is already back when the next line looks.
  EXPECT_THROW(
      {
        CThreadTokenGuard guard;
        ASSERT_EQ(CurrentThreadToken(), nullptr);
        throw std::runtime_error("directory read failed");
      },
      std::runtime_error);
  EXPECT_EQ(CurrentUser(), "alice");
  CloseHandle(alice);
}

TEST_F(TokenGuards, ThreadGuardOnThreadWithoutTokenDoesNothing) {
  CThreadTokenGuard guard;
  EXPECT_FALSE(guard.TokenHeld());
  EXPECT_EQ(guard.OpenError(), ERROR_NO_TOKEN);
  EXPECT_EQ(guard.RevertError(), 0u);
  guard.RestoreToken();
  EXPECT_EQ(CurrentThreadToken(), nullptr);
}

TEST_F(TokenGuards, ThreadGuardFailedRevertStillRestoresAndClosesToken) {
  HANDLE alice = MakeUser("alice");
  ASSERT_TRUE(SetThreadToken(nullptr, alice));
  {
    // The revert happens in the constructor, so the fault is needed just around it. Lifting it
    // right after shows that the guard kept the error of that moment.
    platform::security::testing::FailRevertToSelf(ERROR_ACCESS_DENIED);
    CThreadTokenGuard guard;
    platform::security::testing::FailRevertToSelf(0);
    EXPECT_TRUE(guard.TokenHeld());
    EXPECT_EQ(guard.RevertError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CurrentUser(), "alice");  // still impersonating
  }
  EXPECT_EQ(CurrentUser(), "alice");
  CloseHandle(alice);  // the fixture checks the guard closed its own handle
}

TEST_F(TokenGuards, ThreadGuardRestoreTwiceRestoresOnce) {
  HANDLE alice = MakeUser("alice");
  ASSERT_TRUE(SetThreadToken(nullptr, alice));
  CThreadTokenGuard guard;
  guard.RestoreToken();
  EXPECT_EQ(CurrentUser(), "alice");
  // Giving the token back also lets go of it, which is what turns the second RestoreToken below
  // into a no-op.
  EXPECT_FALSE(guard.TokenHeld());
  ::RevertToSelf();
  guard.RestoreToken();  // nothing held any more: must not put alice back
  EXPECT_EQ(CurrentThreadToken(), nullptr);
  CloseHandle(alice);
}

TEST_F(TokenGuards, ScopeImpersonatesThenReverts) {
  HANDLE bob = MakeUser("bob");
  {
    CImpersonationScope scope(bob, false);
    EXPECT_EQ(scope.Error(), 0u);
    EXPECT_EQ(CurrentUser(), "bob");
  }
  EXPECT_EQ(CurrentThreadToken(), nullptr);
  EXPECT_NE(TokenFromHandle(bob), nullptr);  // close flag false: still open for its owner
  CloseHandle(bob);
}

TEST_F(TokenGuards, ScopeWithCloseFlagClosesToken) {
  HANDLE bob = MakeUser("bob");
  {
    CImpersonationScope scope(bob, true);
    EXPECT_EQ(CurrentUser(), "bob");
  }
  // The handle no longer resolves because the scope closed it. The test must not call
  // CloseHandle(bob) itself, as ownership went to the scope with the flag.
  EXPECT_EQ(TokenFromHandle(bob), nullptr);
  EXPECT_EQ(CurrentThreadToken(), nullptr);
}

TEST_F(TokenGuards, ScopeRevertsWhenLeftByException) {
  HANDLE bob = MakeUser("bob");
  try {
    CImpersonationScope scope(bob, true);
    throw std::runtime_error("retrieve failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(CurrentThreadToken(), nullptr);
}

TEST_F(TokenGuards, ScopeOnEmptyTokenReportsInvalidHandleAndTouchesNothing) {
  HANDLE alice = MakeUser("alice");
  ASSERT_TRUE(SetThreadToken(nullptr, alice));
  // Both null and INVALID_HANDLE_VALUE count as empty. Alice is set beforehand so that a stray
  // revert at scope exit would be visible.
  for (HANDLE empty : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    {
      CImpersonationScope scope(empty, true);
      EXPECT_EQ(scope.Error(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(CurrentUser(), "alice");  // no RevertToSelf at exit
  }
  CloseHandle(alice);
}

TEST_F(TokenGuards, ScopeWhoseTokenCannotBeSetKeepsIdentityAndStillCloses) {
  HANDLE bob = MakeUser("bob");
  platform::security::testing::FailSetThreadToken(ERROR_ACCESS_DENIED);
  {
    CImpersonationScope scope(bob, true);
    // The constructor has already met the fault. What remains to be seen is that the close flag is
    // honoured although the token was never put on the thread.
    platform::security::testing::FailSetThreadToken(0);
    EXPECT_EQ(scope.Error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CurrentThreadToken(), nullptr);
  }
  EXPECT_EQ(TokenFromHandle(bob), nullptr);
}

// The body runs in a child process, so the injected fault and the open handle never reach the
// parent. The child must die of SIGABRT with nothing on stderr, which is what "^$" demands;
// getting past the scope would break both conditions.
TEST(TokenGuardsDeathTest, FailedRevertAtScopeExitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HANDLE carol = MakeUser("carol");
        {
          CImpersonationScope scope(carol, true);
          platform::security::testing::FailRevertToSelf(ERROR_ACCESS_DENIED);
        }
        // Never reached: the thread would be running as carol.
        std::fputs("continued as the user\n", stderr);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
}

}  // namespace

/*
 * Checks SID parsing and binary layout, then how a thread takes on, exposes and drops an
 * impersonation token. Tokens are created from small user descriptions and set on the current
 * thread, through a handle or directly as a shared object, and the result is read back from the
 * thread. Impersonation and the injected failures outlast the call that sets them, so tests switch
 * both off again before finishing. Open-handle counts taken before and after reveal handles that a
 * call leaves behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace {

using platform::security::Sid;
using platform::security::TokenInfo;

// Builds an identity with no groups or privileges, since these tests look only at who the token
// represents.
TokenInfo User(const char* name, const char* sid) {
  TokenInfo info;
  info.user = name;
  info.domain = "QUODECK";
  EXPECT_TRUE(Sid::Parse(sid, info.userSid));
  return info;
}

TEST(SidText, ParseAndFormatRoundTrip) {
  const char* good[] = {"S-1-5-18", "S-1-5-21-1004336348-1177238915-682003330-512", "S-1-0-0"};
  for (const char* text : good) {
    Sid sid;
    ASSERT_TRUE(Sid::Parse(text, sid)) << text;
    EXPECT_EQ(sid.ToString(), text);
    Sid back;
    auto bytes = sid.ToBinary();
    ASSERT_TRUE(Sid::FromBinary(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, sid);
  }
  // Some entries sit just past a limit: 4294967296 is one more than a 32-bit sub-authority can
  // hold, and the long one has 16 sub-authorities where 15 is the maximum. Others have a wrong
  // prefix or revision, an empty component or a trailing character.
  const char* bad[] = {"", "S-1", "S-1-", "S-2-5-18", "X-1-5-18", "S-1-5-18-", "S-1-5--18",
                       "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-18 "};
  for (const char* text : bad) {
    Sid sid;
    EXPECT_FALSE(Sid::Parse(text, sid)) << text;
  }
}

TEST(SidBinary, LayoutAndTruncation) {
  Sid sid;
  ASSERT_TRUE(Sid::Parse("S-1-5-32-544", sid));
  // Revision, sub-authority count, a 6-byte big-endian authority, then little-endian 32-bit
  // sub-authorities. 544 is 0x220, hence the bytes 0x20, 2.
  std::vector<std::uint8_t> expected = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(sid.ToBinary(), expected);
  Sid out;
  // The count byte promises 8 + 2 * 4 = 16 bytes, so 15 must be refused.
  EXPECT_FALSE(Sid::FromBinary(expected.data(), expected.size() - 1, out));
}

TEST(ThreadToken, OpenWithoutImpersonationGivesNoToken) {
  // A non-null start shows that the failed open resets the handle.
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_EQ(token, nullptr);
}

TEST(ThreadToken, SetOpenRevertAndDuplicate) {
  // Baseline for the last check: once the three handles are closed, impersonating and reverting
  // must have left none open.
  std::size_t handles = platform::win32::OpenHandleCount();
  HANDLE user = platform::security::CreateToken(User("alice", "S-1-5-21-1-2-3-1001"));
  // A null thread pointer means the calling thread.
  ASSERT_TRUE(SetThreadToken(nullptr, user));
  EXPECT_EQ(platform::security::EffectiveToken()->Info().user, "alice");

  HANDLE opened = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &opened));
  EXPECT_EQ(platform::security::TokenFromHandle(opened)->Info().user, "alice");

  // Impersonation belongs to the thread that set it.
  bool otherImpersonates = true;
  std::thread([&] { otherImpersonates = platform::security::CurrentThreadToken() != nullptr; }).join();
  EXPECT_FALSE(otherImpersonates);

  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateToken(opened, SecurityImpersonation, &dup));
  // The duplicate has a handle of its own, which must be closed separately, but carries the same
  // user.
  EXPECT_NE(dup, opened);
  EXPECT_EQ(platform::security::TokenFromHandle(dup)->Info().userSid.ToString(), "S-1-5-21-1-2-3-1001");

  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
  // With no thread token left, the effective token falls back to the process identity.
  EXPECT_NE(platform::security::EffectiveToken()->Info().user, "alice");

  EXPECT_TRUE(CloseHandle(user));
  EXPECT_TRUE(CloseHandle(opened));
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_EQ(platform::win32::OpenHandleCount(), handles);
}

TEST(ThreadToken, InjectedFailuresReportTheirError) {
  HANDLE user = platform::security::CreateToken(User("bob", "S-1-5-21-1-2-3-1002"));
  platform::security::testing::FailSetThreadToken(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetThreadToken(nullptr, user));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Zero switches the injection off; the same call with the same handle then succeeds.
  platform::security::testing::FailSetThreadToken(0);
  ASSERT_TRUE(SetThreadToken(nullptr, user));
  platform::security::testing::FailRevertToSelf(ERROR_INVALID_HANDLE);
  EXPECT_FALSE(RevertToSelf());
  // A failed revert leaves the thread still impersonating, so callers cannot assume the identity
  // was dropped.
  EXPECT_NE(platform::security::CurrentThreadToken(), nullptr);
  platform::security::testing::FailRevertToSelf(0);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(SetThreadToken(nullptr, reinterpret_cast<HANDLE>(0x7777)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(user);
}

// The object form answers as the handle form does, for every kind of token, and no handle is
// opened on the way.
TEST(ThreadToken, ObjectFormAnswersAsTheHandleForm) {
  using platform::security::Token;
  // An injected value of 0 means no forced failure, and error is compared only in rows whose
  // result is FALSE.
  struct Case {
    const char* name;
    std::shared_ptr<Token> token;
    DWORD injected;
    BOOL result;
    DWORD error;      // last error on failure
    bool impersonates;  // the thread holds `token` afterwards
  };
  auto bob = std::make_shared<Token>(User("bob", "S-1-5-21-1-2-3-1002"));
  // An impersonation token at identification level can be inspected but not acted under, so
  // setting it must fail. The primary token below has an even lower level and is still accepted,
  // so the level counts only for impersonation tokens.
  auto identifyOnly = std::make_shared<Token>(User("eve", "S-1-5-21-1-2-3-1003"), true, SecurityIdentification);
  auto primary = std::make_shared<Token>(User("svc", "S-1-5-21-1-2-3-1004"), false, SecurityAnonymous);
  const Case cases[] = {
      {"impersonation token", bob, 0, TRUE, 0, true},
      {"primary token", primary, 0, TRUE, 0, true},
      {"identification level", identifyOnly, 0, FALSE, ERROR_BAD_IMPERSONATION_LEVEL, false},
      {"null ends impersonation", nullptr, 0, TRUE, 0, false},
      {"injected failure", bob, ERROR_ACCESS_DENIED, FALSE, ERROR_ACCESS_DENIED, false},
      {"injected failure on null", nullptr, ERROR_ACCESS_DENIED, FALSE, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    // Rows that fail expect an empty thread, so a token left by the previous row would spoil them.
    ASSERT_TRUE(RevertToSelf());
    const std::size_t handles = platform::win32::OpenHandleCount();
    platform::security::testing::FailSetThreadToken(c.injected);
    SetLastError(0);
    EXPECT_EQ(platform::security::SetCurrentThreadToken(c.token), c.result) << c.name;
    // Switched off before any checks, so the forced error cannot reach later calls.
    platform::security::testing::FailSetThreadToken(0);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Compares pointers, so the thread must hold this very object and not a copy.
    EXPECT_EQ(platform::security::CurrentThreadToken(), c.impersonates ? c.token : nullptr) << c.name;
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles) << c.name;

    // The handle form of the same call gives the same answer.
    if (c.token) {
      // Without this, the token set by the object form could make a handle call that did nothing
      // look successful.
      ASSERT_TRUE(RevertToSelf());
      // Wraps the existing object in a handle, which lets the pointer comparison below work for
      // this form too.
      HANDLE handle = platform::win32::RegisterHandle(c.token);
      platform::security::testing::FailSetThreadToken(c.injected);
      EXPECT_EQ(SetThreadToken(nullptr, handle), c.result) << c.name;
      platform::security::testing::FailSetThreadToken(0);
      if (!c.result) {
        EXPECT_EQ(GetLastError(), c.error) << c.name;
      }
      EXPECT_EQ(platform::security::CurrentThreadToken(), c.impersonates ? c.token : nullptr) << c.name;
      CloseHandle(handle);
    }
  }
  ASSERT_TRUE(RevertToSelf());
}

}  // namespace

/*
 * Checks GetThreadUser against a thread with a named token, with no token, and with a token whose
 * SID belongs to no known account, then checks how ComposeLogonUser joins the parts. The token
 * belongs to the thread that runs the tests, so a test that sets one reverts before it ends.
 */
#include "common/ThreadUser.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"

namespace {

TEST(ThreadUserTest, TheImpersonatedUserByNameDomainAndSid) {
  platform::security::TokenInfo info;
  info.user = "alice";
  info.domain = "QUODECK";
  ASSERT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1104", info.userSid));
  HANDLE token = platform::security::CreateToken(info);
  ASSERT_TRUE(SetThreadToken(nullptr, token));
  std::string user = "x", domain = "x", sid = "x";
  EXPECT_EQ(GetThreadUser(user, domain, sid), 0u);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(domain, "QUODECK");
  EXPECT_EQ(sid, "S-1-5-21-1-2-3-1104");
  EXPECT_EQ(ComposeLogonUser(domain, user), "QUODECK\\alice");
  ASSERT_TRUE(RevertToSelf());
  CloseHandle(token);
}

TEST(ThreadUserTest, AThreadRunningAsTheProcessHasNoUser) {
  // Starting from "x" makes the empty result below prove that a failing call clears all three
  // outputs.
  std::string user = "x", domain = "x", sid = "x";
  EXPECT_EQ(GetThreadUser(user, domain, sid), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_EQ(user + domain + sid, "");
}

TEST(ThreadUserTest, AUserThatNoAccountNamesGivesNothing) {
  platform::security::TokenInfo info;
  // With only the SID filled in, the lookup finds no name and the call ends in ERROR_NONE_MAPPED.
  ASSERT_TRUE(platform::security::Sid::Parse("S-1-5-21-9-9-9-4242", info.userSid));
  ASSERT_TRUE(platform::security::SetCurrentThreadToken(std::make_shared<platform::security::Token>(info)));
  std::string user = "x", domain = "x", sid = "x";
  EXPECT_EQ(GetThreadUser(user, domain, sid), static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_EQ(user + domain + sid, "");
  ASSERT_TRUE(RevertToSelf());
}

TEST(ThreadUserTest, TheLogonUserNamesTheDomainWhenThereIsOne) {
  EXPECT_EQ(ComposeLogonUser("QUODECK", "bob"), "QUODECK\\bob");
  EXPECT_EQ(ComposeLogonUser("", "bob"), "bob");
  // An empty user wins over a given domain, so "QUODECK\" never comes out alone.
  EXPECT_EQ(ComposeLogonUser("QUODECK", ""), "");
}

}  // namespace

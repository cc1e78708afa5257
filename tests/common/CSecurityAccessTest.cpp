#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/CSecurityAccess.h"
#include "platform/security/Security.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"

namespace {

using platform::security::Sid;

Sid ParseSid(const char* text) {
  Sid sid;
  EXPECT_TRUE(Sid::Parse(text, sid)) << text;
  return sid;
}

std::vector<std::string> g_pieces;
void RecordPiece(const char* piece) { g_pieces.emplace_back(piece); }

class CSecurityAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::security::RegisterAccount(ParseSid("S-1-5-21-100-200-300-1105"), "jsmith", "QUODECK", SidTypeUser);
    platform::security::RegisterAccount(ParseSid("S-1-5-21-100-200-300-513"), "Domain Users", "QUODECK",
                                        SidTypeGroup);
    platform::security::RegisterAccount(ParseSid("S-1-5-5-0-12345"), "LogonSessionId_0_12345", "NT AUTHORITY",
                                        SidTypeWellKnownGroup);
  }
  HANDLE MakeToken(std::size_t extraGroups = 0) {
    platform::security::TokenInfo info;
    info.user = "jsmith";
    info.domain = "QUODECK";
    info.userSid = ParseSid("S-1-5-21-100-200-300-1105");
    info.groups = {ParseSid("S-1-5-21-100-200-300-513"), ParseSid("S-1-5-5-0-12345"),
                   ParseSid("S-1-5-21-9-9-9-4242")};
    info.groupAttributes = {SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED,
                            SE_GROUP_LOGON_ID | SE_GROUP_ENABLED, SE_GROUP_USE_FOR_DENY_ONLY};
    for (std::size_t i = 0; i < extraGroups; ++i) {
      info.groups.push_back(ParseSid(("S-1-5-21-7-7-7-" + std::to_string(5000 + i)).c_str()));
      info.groupAttributes.push_back(SE_GROUP_ENABLED);
    }
    info.privileges = {{"SeChangeNotifyPrivilege", true, true}, {"SeImpersonatePrivilege", true, false},
                       {"SeCreateGlobalPrivilege", false, false}};
    return platform::security::CreateToken(info);
  }
};

TEST_F(CSecurityAccessTest, DumpTokenWritesTheSectionsInOrder) {
  HANDLE token = MakeToken();
  CSecurityAccess access;
  std::string report;
  DWORD result = access.DumpToken(report, token);
  const char* const ordered[] = {
      "________Dumping Access Token________\n",
      "_User SID_\n",
      "   Account = jsmith\n   Domain = QUODECK\n",
      "_Groups SIDs_\n",
      ("   Account = Domain Users\n   Domain = QUODECK\n   Attribute: SE_GROUP_MANDATORY\n"
       "   Attribute: SE_GROUP_ENABLED_BY_DEFAULT\n   Attribute: SE_GROUP_ENABLED\n"),
      "   Attribute: SE_GROUP_LOGON_ID\n",
      "   No mapping between account name and SID IDs\n",
      "_Primary Group_\n",
      "_Privileges_\n",
      "   Privilege: SeChangeNotifyPrivilege  ",
      "(Undocumented)\n",  // enabled and enabled by default: 3
      "   Privilege: SeImpersonatePrivilege  ",
      " (Enabled)\n",
      " (Disabled)\n",
      "_Token Origin_\n",
      "_Token Access Information_\n",
      "_Token MANDATORY_LEVEL_\n",
      "_Token Elevation_\n",
      "_Token Elevation_Type_\n",
      "_Linked Token_\n",
      "_Token Statistics_\n",
      "Token_Type\n   TokenImpersonation\n_ImpersonationLevel_\n   SecurityImpersonation\nGroup Count 3\n",
      "_Token Source_\n",
      "_Token Owner_\n",
      "_Default DACL_\n",
  };
  std::size_t at = 0;
  for (const char* piece : ordered) {
    std::size_t found = report.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << piece << "\n" << report;
    at = found + std::strlen(piece);
  }
  // Sections whose information this platform does not keep end after their heading.
  EXPECT_NE(report.find("_Token Access Information_\n_Token MANDATORY_LEVEL_\n"), std::string::npos) << report;
  EXPECT_EQ(result, ERROR_INVALID_PARAMETER);
  EXPECT_NE(platform::win32::LookupHandle(token), nullptr);  // stays the caller's
  CloseHandle(token);
}

TEST_F(CSecurityAccessTest, GroupsTooLargeForTheBufferLeaveOnlyTheHeading) {
  HANDLE token = MakeToken(60);
  CSecurityAccess access;
  std::string report;
  access.DumpToken(report, token);
  EXPECT_NE(report.find("_Groups SIDs_\n_Primary Group_\n"), std::string::npos) << report;
  EXPECT_NE(report.find("_Privileges_\n   Privilege: SeChangeNotifyPrivilege"), std::string::npos);
  CloseHandle(token);
}

TEST_F(CSecurityAccessTest, HtmlWrapsPiecesAndTheDebugOutputGetsThemAlone) {
  CSecurityAccess::SetDebugOutput(RecordPiece);
  g_pieces.clear();
  CSecurityAccess access;
  access.HTML = TRUE;
  std::string report;
  access.AddLine(report, "piece");
  access.AddFormattedLine(report, "n=%u", 7u);
  std::string longValue(400, 'x');
  access.AddFormattedLine(report, "%s", longValue.c_str());
  CSecurityAccess::SetDebugOutput(nullptr);
  EXPECT_EQ(report, "<BR>piece</BR><BR>n=7</BR><BR>" + std::string(255, 'x') + "</BR>");
  EXPECT_EQ(g_pieces, (std::vector<std::string>{"piece", "n=7", std::string(255, 'x')}));
}

TEST_F(CSecurityAccessTest, EnableTcbPrivilegeClosesTheToken) {
  std::size_t before = platform::win32::OpenHandleCount();
  CSecurityAccess access;
  HANDLE without = MakeToken();
  EXPECT_EQ(access.EnableTcbPrivilege(without), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(platform::win32::LookupHandle(without), nullptr);

  platform::security::TokenInfo info;
  info.userSid = ParseSid("S-1-5-18");
  info.privileges = {{"SeTcbPrivilege", false, false}};
  HANDLE with = platform::security::CreateToken(info);
  auto object = platform::security::TokenFromHandle(with);
  EXPECT_EQ(access.EnableTcbPrivilege(with), 0u);
  ASSERT_EQ(object->Privileges().size(), 1u);
  EXPECT_TRUE(object->Privileges()[0].enabled);
  EXPECT_EQ(platform::win32::OpenHandleCount(), before);
}

TEST_F(CSecurityAccessTest, GetTokenUserNamesTheUserOrReportsTheLookup) {
  CSecurityAccess access;
  HANDLE token = MakeToken();
  std::string user, domain, sid;
  EXPECT_EQ(access.GetTokenUser(user, domain, sid, token), 0u);
  EXPECT_EQ(user, "jsmith");
  EXPECT_EQ(domain, "QUODECK");
  EXPECT_EQ(sid, "S-1-5-21-100-200-300-1105");
  EXPECT_NE(platform::win32::LookupHandle(token), nullptr);
  EXPECT_EQ(access.GetTokenUserAndClose(user, domain, sid, token), 0u);
  EXPECT_EQ(platform::win32::LookupHandle(token), nullptr);

  platform::security::TokenInfo info;
  info.userSid = ParseSid("S-1-5-21-1-2-3-999999");
  HANDLE unnamed = platform::security::CreateToken(info);
  std::string u2, d2, s2;
  EXPECT_EQ(access.GetTokenUserAndClose(u2, d2, s2, unnamed), ERROR_NONE_MAPPED);
  EXPECT_EQ(s2, "S-1-5-21-1-2-3-999999");
  EXPECT_TRUE(u2.empty());
  EXPECT_TRUE(d2.empty());
  EXPECT_EQ(access.GetTokenUserAndClose(u2, d2, s2, nullptr), 0u);
}

TEST_F(CSecurityAccessTest, GetProcessUserReadsTheProcessIdentityAndKeepsTheImpersonation) {
  platform::security::RegisterAccount(ParseSid("S-1-5-21-100-200-300-1200"), "svc-quodeck", "QUODECK", SidTypeUser);
  platform::security::TokenInfo process;
  process.user = "svc-quodeck";
  process.domain = "QUODECK";
  process.userSid = ParseSid("S-1-5-21-100-200-300-1200");
  HANDLE processHandle = platform::security::CreateToken(process);
  platform::security::SetProcessToken(platform::security::TokenFromHandle(processHandle));
  CloseHandle(processHandle);

  CSecurityAccess access;
  std::string account;
  // As itself.
  EXPECT_EQ(access.GetProcessUser(account), 0u);
  EXPECT_EQ(account, "svc-quodeck");
  EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);

  // While impersonating: still the process, and the thread is the user again afterwards.
  HANDLE user = MakeToken();
  ASSERT_TRUE(SetThreadToken(nullptr, user));
  const auto before = platform::security::CurrentThreadToken();
  account.clear();
  EXPECT_EQ(access.GetProcessUser(account), 0u);
  EXPECT_EQ(account, "svc-quodeck");
  EXPECT_EQ(platform::security::CurrentThreadToken(), before);

  // An impersonation that cannot be suspended, or put back, is reported.
  platform::security::testing::FailRevertToSelf(ERROR_ACCESS_DENIED);
  EXPECT_EQ(access.GetProcessUser(account), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::security::CurrentThreadToken(), before);
  platform::security::testing::FailRevertToSelf(0);
  platform::security::testing::FailSetThreadToken(ERROR_ACCESS_DENIED);
  EXPECT_EQ(access.GetProcessUser(account), ERROR_ACCESS_DENIED);
  platform::security::testing::FailSetThreadToken(0);

  RevertToSelf();
  CloseHandle(user);
  platform::security::SetProcessToken(nullptr);
}

}  // namespace

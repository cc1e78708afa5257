/*
 * Exercises the Win32-style security calls against tokens built in memory: SID text, group
 * membership, token queries, account and privilege lookup, and privilege adjustment. Most tests
 * turn one fixed user description into a token handle, query it through the C API, and close it.
 * Some also reach the token object behind the handle to confirm what a call changed. The process
 * token, the thread's impersonation and the configuration root are shared by the whole test
 * process, so tests that depend on them set them first, and impersonation is reverted before the
 * test ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/config/PlatformConfig.h"
#include "platform/security/Security.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::security::Privilege;
using platform::security::Sid;
using platform::security::TokenInfo;

// A parse failure is recorded but does not stop the caller, which then carries on with a default
// Sid.
Sid S(const char* text) {
  Sid sid;
  EXPECT_TRUE(Sid::Parse(text, sid)) << text;
  return sid;
}

// Owns the block that ConvertStringSidToSidA allocates and returns it with LocalFree at scope
// exit. The constructor uses EXPECT because the fatal ASSERT macros need a plain void function to
// return from.
struct LocalSid {
  PSID sid = nullptr;
  explicit LocalSid(const char* text) { EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text; }
  ~LocalSid() { LocalFree(sid); }
};

// Groups and groupAttributes pair up by index: 513 is enabled, 900 is deny-only and 901 is present
// but not enabled. The first privilege starts on and the second is held but off. Tests below index
// into these lists, so reordering them breaks those checks.
TokenInfo Alice() {
  TokenInfo info;
  info.user = "alice";
  info.domain = "QUODECK";
  info.userSid = S("S-1-5-21-1-2-3-1104");
  info.groups = {S("S-1-5-21-1-2-3-513"), S("S-1-5-21-1-2-3-900"), S("S-1-5-21-1-2-3-901")};
  info.privileges = {{"SeChangeNotifyPrivilege", true, true}, {"SeTcbPrivilege", false, false}};
  info.groupAttributes = {platform::security::kGroupDefault, SE_GROUP_USE_FOR_DENY_ONLY | SE_GROUP_MANDATORY,
                          SE_GROUP_MANDATORY /* not enabled */};
  return info;
}

TEST(SecuritySidText, ConvertsBothWaysAndRefusesMalformedText) {
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-21-1004336348-1177238915-682003330-512", &sid));
  EXPECT_TRUE(IsValidSid(sid));
  // A binary SID is an 8-byte header plus 4 bytes per sub-authority. The five here (21, three
  // domain numbers, 512) give 28.
  EXPECT_EQ(GetLengthSid(sid), 8u + 4 * 5);
  char* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
  EXPECT_STREQ(text, "S-1-5-21-1004336348-1177238915-682003330-512");
  LocalFree(text);
  LocalFree(sid);

  for (const char* bad : {"", "S-1-5-", "S-1-5-18;S-1-1-0", "(objectSid=*)", "S-1-5-18\n"}) {
    // Starts non-null so that the null check below proves the failed call cleared it.
    PSID out = reinterpret_cast<PSID>(1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidA(bad, &out)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << bad;
    EXPECT_EQ(out, nullptr);
  }
  // The first byte is the revision, and only 1 is valid, so the 2 here must be rejected by both
  // calls.
  std::uint8_t garbage[8] = {2, 1, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(IsValidSid(garbage));
  EXPECT_FALSE(ConvertSidToStringSidA(garbage, &text));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

TEST(SecurityMembership, UserAndEnabledGroupsOnly) {
  HANDLE token = platform::security::CreateToken(Alice());
  struct Case {
    const char* sid;
    BOOL member;
  } cases[] = {
      {"S-1-5-21-1-2-3-1104", TRUE},   // the user
      {"S-1-5-21-1-2-3-513", TRUE},    // enabled group
      {"S-1-5-21-1-2-3-900", FALSE},   // deny-only
      {"S-1-5-21-1-2-3-901", FALSE},   // not enabled
      {"S-1-5-21-1-2-3-902", FALSE},   // absent
  };
  for (const Case& c : cases) {
    LocalSid sid(c.sid);
    // Neither TRUE nor FALSE, so a call that succeeds without writing its answer fails the
    // comparison.
    BOOL member = 2;
    // Not being a member is still a successful call; the answer is in the out parameter, not in
    // the return value.
    ASSERT_TRUE(CheckTokenMembership(token, sid.sid, &member)) << c.sid;
    EXPECT_EQ(member, c.member) << c.sid;
  }
  LocalSid everyone("S-1-1-0");
  BOOL member = FALSE;
  // An unknown handle must fail as such, even when asked about the Everyone SID.
  EXPECT_FALSE(CheckTokenMembership(reinterpret_cast<HANDLE>(0x7777), everyone.sid, &member));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(token);
}

TEST(SecurityMembership, NullTokenMeansTheThreadsTokenElseTheProcess) {
  // Drops any process token left by another test, so the unimpersonated check below sees the
  // built-in network service identity.
  platform::security::SetProcessToken(nullptr);
  LocalSid networkService("S-1-5-20");
  LocalSid alice("S-1-5-21-1-2-3-1104");
  BOOL member = FALSE;
  ASSERT_TRUE(CheckTokenMembership(nullptr, networkService.sid, &member));
  EXPECT_TRUE(member);
  HANDLE token = platform::security::CreateToken(Alice());
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  ASSERT_TRUE(CheckTokenMembership(nullptr, alice.sid, &member));
  EXPECT_TRUE(member);
  // Impersonation replaces the process identity instead of adding to it, so the SID that matched
  // before no longer does.
  ASSERT_TRUE(CheckTokenMembership(nullptr, networkService.sid, &member));
  EXPECT_FALSE(member);
  RevertToSelf();
  CloseHandle(token);
}

TEST(SecurityTokenInformation, UserGroupsAndPrivilegesWithBufferSizing) {
  HANDLE token = platform::security::CreateToken(Alice());
  DWORD needed = 0;
  // A null buffer of size zero is the sizing query: it fails, but leaves the required byte count
  // in needed.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The result is larger than the struct because the SID bytes follow it in the same buffer, with
  // User.Sid pointing at them.
  ASSERT_GT(needed, sizeof(TOKEN_USER));
  // 64-bit elements keep the buffer aligned for the pointers inside the structures. Dividing and
  // adding one never falls short: 44 bytes give 6 elements, or 48 bytes.
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
  char* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  EXPECT_STREQ(text, "S-1-5-21-1-2-3-1104");
  LocalFree(text);

  std::vector<std::uint64_t> small(2);
  // A real buffer that is too small behaves like the null one and still reports the full size,
  // which the next allocation uses.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, small.data(), 16, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  buffer.assign(needed / 8 + 1, 0);
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  // The query lists all three groups, including the two that a membership check answers with
  // FALSE; their state shows only in Attributes.
  ASSERT_EQ(groups->GroupCount, 3u);
  ASSERT_TRUE(ConvertSidToStringSidA(groups->Groups[1].Sid, &text));
  EXPECT_STREQ(text, "S-1-5-21-1-2-3-900");
  LocalFree(text);
  EXPECT_EQ(groups->Groups[1].Attributes, SE_GROUP_USE_FOR_DENY_ONLY | SE_GROUP_MANDATORY);
  EXPECT_EQ(groups->Groups[0].Attributes, SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);

  // The result is ignored because this call is made only for the size.
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed);
  buffer.assign(needed / 8 + 1, 0);
  ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer.data(), needed, &needed));
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  ASSERT_EQ(privileges->PrivilegeCount, 2u);
  char name[64];
  DWORD length = sizeof name;
  ASSERT_TRUE(LookupPrivilegeNameA(nullptr, &privileges->Privileges[1].Luid, name, &length));
  EXPECT_STREQ(name, "SeTcbPrivilege");
  EXPECT_EQ(privileges->Privileges[0].Attributes, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT);
  // A privilege that is held but off is still listed, with no attribute bits set.
  EXPECT_EQ(privileges->Privileges[1].Attributes, 0u);

  TOKEN_TYPE type{};
  ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &needed));
  EXPECT_EQ(type, TokenImpersonation);
  TOKEN_STATISTICS stats{};
  ASSERT_TRUE(GetTokenInformation(token, TokenStatistics, &stats, sizeof stats, &needed));
  EXPECT_EQ(stats.GroupCount, 3u);
  EXPECT_EQ(stats.PrivilegeCount, 2u);
  // An information class that is not supported fails as an invalid parameter, not as a sizing
  // problem.
  EXPECT_FALSE(GetTokenInformation(token, TokenDefaultDacl, buffer.data(), 64, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(token);
}

TEST(SecurityAccounts, RegisteredAndWellKnownNamesOthersUnmapped) {
  // The account stays known after the handle is closed, so the lookups below need no open token.
  HANDLE token = platform::security::CreateToken(Alice());  // makes alice known
  CloseHandle(token);
  struct Case {
    const char* sid;
    const char* name;
    const char* domain;
  } known[] = {{"S-1-5-21-1-2-3-1104", "alice", "QUODECK"}, {"S-1-5-18", "SYSTEM", "NT AUTHORITY"}};
  for (const Case& c : known) {
    LocalSid sid(c.sid);
    char name[64], domain[64];
    DWORD nameLength = sizeof name, domainLength = sizeof domain;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountSidA(nullptr, sid.sid, name, &nameLength, domain, &domainLength, &use)) << c.sid;
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(domain, c.domain);
    // On success the length excludes the terminator, so "alice" gives 5.
    EXPECT_EQ(nameLength, std::strlen(c.name));
  }
  LocalSid alice("S-1-5-21-1-2-3-1104");
  char tiny[2];
  DWORD nameLength = sizeof tiny, domainLength = sizeof tiny;
  SID_NAME_USE use{};
  // Both outputs can share one array because only the lengths are examined after the failure.
  EXPECT_FALSE(LookupAccountSidA(nullptr, alice.sid, tiny, &nameLength, tiny, &domainLength, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure the lengths include the terminator: "alice" needs 5 + 1 and "QUODECK" needs 7 + 1.
  EXPECT_EQ(nameLength, 6u);
  EXPECT_EQ(domainLength, 8u);

  // Well formed, but belonging to no account, so the lookup fails as unmapped and not as an
  // invalid SID.
  LocalSid nobody("S-1-5-21-9-9-9-4242");
  char name[64], domain[64];
  nameLength = sizeof name;
  domainLength = sizeof domain;
  EXPECT_FALSE(LookupAccountSidA(nullptr, nobody.sid, name, &nameLength, domain, &domainLength, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(SecurityPrivileges, NamesIdsAndDisplayNames) {
  LUID luid{};
  // The lower-case spelling shows that privilege names are matched without regard to case.
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "setcbprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 7u);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  char display[128];
  DWORD length = sizeof display, language = 0;
  ASSERT_TRUE(LookupPrivilegeDisplayNameA(nullptr, SE_TCB_NAME, display, &length, &language));
  EXPECT_STREQ(display, "Act as part of the operating system");
}

// Requests one privilege change; attributes of 0 turn the privilege off. The call can return TRUE
// without assigning anything, so callers must read GetLastError straight afterwards. The odd value
// set beforehand proves that the call itself writes the last error, even on success.
BOOL EnableOne(HANDLE token, const char* name, DWORD attributes) {
  TOKEN_PRIVILEGES request{};
  request.PrivilegeCount = 1;
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, name, &request.Privileges[0].Luid));
  request.Privileges[0].Attributes = attributes;
  SetLastError(12345);
  return AdjustTokenPrivileges(token, FALSE, &request, 0, nullptr, nullptr);
}

// Reads the live token object instead of going through the API. A privilege that is missing and
// one that is off both give false.
bool Enabled(HANDLE token, const char* name) {
  for (const Privilege& privilege : platform::security::TokenFromHandle(token)->Privileges()) {
    if (privilege.name == name) return privilege.enabled;
  }
  return false;
}

TEST(SecurityPrivileges, AdjustEnablesHeldPrivilegesAndReportsMissingOnes) {
  HANDLE token = platform::security::CreateToken(Alice());
  ASSERT_TRUE(EnableOne(token, SE_TCB_NAME, SE_PRIVILEGE_ENABLED));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(Enabled(token, "SeTcbPrivilege"));

  // Every handle to the token sees the change.
  HANDLE second = nullptr;
  // Impersonating and then opening the thread token is how this test gets a second handle to the
  // same token. That handle stays usable after the revert.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &second));
  RevertToSelf();
  EXPECT_TRUE(Enabled(second, "SeTcbPrivilege"));
  CloseHandle(second);

  // The token does not hold this privilege, so the call returns TRUE yet reports the omission
  // through the last error, and nothing is added.
  ASSERT_TRUE(EnableOne(token, "SeDebugPrivilege", SE_PRIVILEGE_ENABLED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(Enabled(token, "SeDebugPrivilege"));

  ASSERT_TRUE(EnableOne(token, SE_TCB_NAME, 0));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(Enabled(token, "SeTcbPrivilege"));

  // With the disable-all flag no request is needed. SeChangeNotifyPrivilege is the one checked
  // because it has been on since the token was created.
  ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(Enabled(token, "SeChangeNotifyPrivilege"));
  EXPECT_FALSE(AdjustTokenPrivileges(reinterpret_cast<HANDLE>(0x7777), TRUE, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(token);
}

TEST(SecurityProcessIdentity, ComesFromPlatformXmlWithItsPrivileges) {
  quodeck::test::TempDir dir("security");
  const std::filesystem::path root = dir.path();
  {
    // The inner scope closes the stream, so the whole file is on disk before the configuration is
    // pointed at it.
    std::ofstream out(root / "platform.xml");
    out << "<platform><process user=\"svc-quodeck\" domain=\"QUODECK\" sid=\"S-1-5-21-1-2-3-1105\">"
           "<group sid=\"S-1-5-11\"/><group sid=\"not a sid\"/>"
           "<privilege name=\"SeTcbPrivilege\"/><privilege name=\"SeMadeUpPrivilege\"/>"
           "</process></platform>";
  }
  platform::config::SetInstallRoot(root);
  // Clearing the token after the root is set makes the next open build the identity from the new
  // file.
  platform::security::SetProcessToken(nullptr);

  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &process));
  auto object = platform::security::TokenFromHandle(process);
  EXPECT_EQ(object->Info().user, "svc-quodeck");
  // The malformed group SID and the unknown privilege name are dropped without failing the rest,
  // leaving one of each.
  EXPECT_EQ(object->Info().groups.size(), 1u);
  ASSERT_EQ(object->Privileges().size(), 1u);
  // Listing a privilege in the configuration grants it but leaves it off until it is adjusted.
  EXPECT_FALSE(Enabled(process, "SeTcbPrivilege"));
  ASSERT_TRUE(EnableOne(process, SE_TCB_NAME, SE_PRIVILEGE_ENABLED));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(process);

  // Without the element the built-in identity holds no TCB privilege.
  std::filesystem::remove(root / "platform.xml");
  // The root is unchanged, so the configuration is reloaded before the token is cleared and the
  // identity opened again.
  platform::config::Reload();
  platform::security::SetProcessToken(nullptr);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &process));
  EXPECT_EQ(platform::security::TokenFromHandle(process)->Info().user, "NETWORK SERVICE");
  ASSERT_TRUE(EnableOne(process, SE_TCB_NAME, SE_PRIVILEGE_ENABLED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  CloseHandle(process);

  // Puts the shared root and process token back so that later tests do not depend on the temporary
  // directory.
  platform::config::SetInstallRoot({});
  platform::security::SetProcessToken(nullptr);
}

}  // namespace

#include "common/CSecurityAccess.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Format.h"
#include "platform/security/Security.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

std::atomic<CSecurityAccess::DebugOutput> g_debugOutput{nullptr};

constexpr DWORD kBufferSize = 1024;

// Token information classes the report asks for beyond those Security.h names.
constexpr auto kTokenAccessInformation = static_cast<TOKEN_INFORMATION_CLASS>(22);
constexpr auto kTokenIntegrityLevel = static_cast<TOKEN_INFORMATION_CLASS>(25);

struct TokenMandatoryLabel {
  SID_AND_ATTRIBUTES Label;
};

struct LinkedTokenInfo {
  HANDLE LinkedToken;
};

}  // namespace

void CSecurityAccess::SetDebugOutput(DebugOutput output) { g_debugOutput.store(output); }

void CSecurityAccess::AddLine(std::string& report, const char* piece) {
  if (!piece) return;
  if (HTML) {
    report += "<BR>";
    report += piece;
    report += "</BR>";
  } else {
    report += piece;
  }
  if (DebugOutput output = g_debugOutput.load()) output(piece);
}

void CSecurityAccess::AddFormattedLine(std::string& report, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = quodeck::FormatV(255, format, args);
  va_end(args);
  AddLine(report, line.c_str());
}

DWORD CSecurityAccess::EnableTcbPrivilege(HANDLE token) {
  LUID luid{};
  DWORD result;
  if (!LookupPrivilegeValueA(nullptr, SE_TCB_NAME, &luid)) {
    result = GetLastError();
  } else {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(0);
    AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
    result = GetLastError();
  }
  CloseHandle(token);
  return result;
}

DWORD CSecurityAccess::GetTokenUser(std::string& user, std::string& domain, std::string& sid, HANDLE token) {
  std::vector<std::uint8_t> buffer(kBufferSize);
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), kBufferSize, &returned)) return GetLastError();
  const auto* info = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  PSID userSid = info->User.Sid;
  if (!userSid) return 0;
  if (IsValidSid(userSid)) {
    char* text = nullptr;
    if (ConvertSidToStringSidA(userSid, &text) && text) {
      sid = text;
      LocalFree(text);
    }
  }
  char name[260] = {};
  char domainName[260] = {};
  DWORD nameLength = 259, domainLength = 259;
  SID_NAME_USE use{};
  if (!LookupAccountSidA(nullptr, userSid, name, &nameLength, domainName, &domainLength, &use)) return GetLastError();
  user = name;
  domain = domainName;
  return 0;
}

DWORD CSecurityAccess::GetProcessUser(std::string& account) {
  HANDLE threadToken = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &threadToken)) {
    if (!RevertToSelf()) {
      const DWORD error = GetLastError();
      CloseHandle(threadToken);
      return error;
    }
  } else {
    const DWORD error = GetLastError();
    threadToken = nullptr;
    if (error != ERROR_NO_TOKEN) return error;
  }
  DWORD result = 0;
  HANDLE processToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, &processToken)) {
    result = GetLastError();
  } else {
    std::string domain;
    std::string sid;
    result = GetTokenUserAndClose(account, domain, sid, processToken);
  }
  if (threadToken != nullptr) {
    if (!SetThreadToken(nullptr, threadToken) && result == 0) result = GetLastError();
    CloseHandle(threadToken);
  }
  return result;
}

DWORD CSecurityAccess::GetTokenUserAndClose(std::string& user, std::string& domain, std::string& sid, HANDLE token) {
  if (!token) return 0;
  DWORD result = GetTokenUser(user, domain, sid, token);
  CloseHandle(token);
  return result;
}

void CSecurityAccess::AddAccount(std::string& report, void* sid, DWORD attributes, bool withAttributes) {
  char name[260] = {};
  char domain[260] = {};
  DWORD nameLength = 259, domainLength = 259;
  SID_NAME_USE use{};
  if (!LookupAccountSidA(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    AddLine(report, GetLastError() == ERROR_NONE_MAPPED ? "   No mapping between account name and SID IDs\n"
                                                        : "   LookupAccountSid returned an error\n");
    return;
  }
  AddFormattedLine(report, "   Account = %s\n", name);
  AddFormattedLine(report, "   Domain = %s\n", domain);
  if (!withAttributes) return;
  if (attributes & SE_GROUP_MANDATORY) AddLine(report, "   Attribute: SE_GROUP_MANDATORY\n");
  if (attributes & SE_GROUP_ENABLED_BY_DEFAULT) AddLine(report, "   Attribute: SE_GROUP_ENABLED_BY_DEFAULT\n");
  if (attributes & SE_GROUP_ENABLED) AddLine(report, "   Attribute: SE_GROUP_ENABLED\n");
  if (attributes & SE_GROUP_OWNER) AddLine(report, "   Attribute: SE_GROUP_OWNER\n");
  if ((attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) AddLine(report, "   Attribute: SE_GROUP_LOGON_ID\n");
  if (attributes & SE_GROUP_USE_FOR_DENY_ONLY) AddLine(report, "   Attribute: SE_GROUP_USE_FOR_DENY_ONLY\n");
  if (attributes & SE_GROUP_RESOURCE) AddLine(report, "   Attribute: SE_GROUP_RESOURCE\n");
}

void CSecurityAccess::AddPrivilege(std::string& report, const void* luidPointer, DWORD attributes) {
  const LUID* luid = static_cast<const LUID*>(luidPointer);
  char name[260] = {};
  DWORD nameLength = 259;
  if (!LookupPrivilegeNameA(nullptr, luid, name, &nameLength)) return;
  std::vector<char> display(4096, '\0');
  DWORD displayLength = 4095, language = 0;
  if (!LookupPrivilegeDisplayNameA(nullptr, name, display.data(), &displayLength, &language)) display[0] = '\0';
  std::string both = std::string(name) + "  " + display.data();
  AddFormattedLine(report, "   Privilege: %s ", both.c_str());
  switch (attributes) {
    case 0: AddLine(report, " (Disabled)\n"); break;
    case SE_PRIVILEGE_ENABLED_BY_DEFAULT: AddLine(report, " (Enabled by default)\n"); break;
    case SE_PRIVILEGE_ENABLED: AddLine(report, " (Enabled)\n"); break;
    case SE_PRIVILEGE_REMOVED: AddLine(report, " (Removed)\n"); break;
    case SE_PRIVILEGE_USED_FOR_ACCESS: AddLine(report, " (Used for Access)\n"); break;
    default: AddLine(report, "(Undocumented)\n");
  }
}

// The logon-session data of a logon id come from the system's authority; this platform keeps
// none, so the block writes nothing, as it does where the authority has no session.
void CSecurityAccess::AddLogonSession(std::string&, const void*) {}

void CSecurityAccess::AddTokenType(std::string& report, int type) {
  if (type == TokenPrimary) AddFormattedLine(report, "   %s\n", "TokenPrimary");
  else if (type == TokenImpersonation) AddFormattedLine(report, "   %s\n", "TokenImpersonation");
  else AddFormattedLine(report, "   Unknown %d\n", type);
}

void CSecurityAccess::AddImpersonationLevel(std::string& report, int level) {
  switch (level) {
    case SecurityAnonymous: AddFormattedLine(report, "   %s\n", "SecurityAnonymous"); break;
    case SecurityIdentification: AddFormattedLine(report, "   %s\n", "SecurityIdentification"); break;
    case SecurityImpersonation:
    case SecurityDelegation: AddFormattedLine(report, "   %s\n", "SecurityImpersonation"); break;
    default: AddFormattedLine(report, "   Unknown %d\n", level);
  }
}

DWORD CSecurityAccess::DumpToken(std::string& report, HANDLE token) {
  AddLine(report, "________Dumping Access Token________\n");
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(kBufferSize);
  } catch (...) {
    return static_cast<DWORD>(E_OUTOFMEMORY);
  }
  DWORD result = 0;
  // Writes the heading and reads the information; false (the error kept) when it fails.
  auto section = [&](const char* heading, TOKEN_INFORMATION_CLASS infoClass) {
    AddLine(report, heading);
    std::fill(buffer.begin(), buffer.end(), 0);
    DWORD returned = 0;
    if (GetTokenInformation(token, infoClass, buffer.data(), kBufferSize, &returned)) return true;
    result = GetLastError();
    return false;
  };
  void* data = buffer.data();

  if (section("_User SID_\n", TokenUser)) {
    const auto* user = static_cast<const TOKEN_USER*>(data);
    AddAccount(report, user->User.Sid, user->User.Attributes, true);
  }
  if (section("_Groups SIDs_\n", TokenGroups)) {
    const auto* groups = static_cast<const TOKEN_GROUPS*>(data);
    for (DWORD i = 0; i < groups->GroupCount; ++i)
      AddAccount(report, groups->Groups[i].Sid, groups->Groups[i].Attributes, true);
  }
  if (section("_Primary Group_\n", TokenPrimaryGroup)) {
    AddAccount(report, static_cast<const TOKEN_PRIMARY_GROUP*>(data)->PrimaryGroup, 0, false);
  }
  if (section("_Privileges_\n", TokenPrivileges)) {
    const auto* privileges = static_cast<const TOKEN_PRIVILEGES*>(data);
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
      AddPrivilege(report, &privileges->Privileges[i].Luid, privileges->Privileges[i].Attributes);
  }
  if (section("_Token Origin_\n", TokenOrigin)) {
    const LUID& origin = static_cast<const TOKEN_ORIGIN*>(data)->OriginatingLogonSession;
    AddFormattedLine(report, "Origin %s\n",
                     (origin.LowPart != 0 || origin.HighPart != 0)
                         ? "LogonUser with clear credential"
                         : "LOGON32_LOGON_NETWORK or LOGON32_LOGON_NETWORK_CLEARTEXT");
  }
  // The access-information record is not kept by this platform's tokens: the section ends
  // after its heading with the query's error.
  section("_Token Access Information_\n", kTokenAccessInformation);
  if (section("_Token MANDATORY_LEVEL_\n", kTokenIntegrityLevel)) {
    const auto* label = static_cast<const TokenMandatoryLabel*>(data);
    platform::security::Sid sid;
    int level = -1;
    if (platform::security::SidFromPointer(label->Label.Sid, sid) && !sid.subAuthorities.empty())
      level = static_cast<int>(sid.subAuthorities.back() / 0x1000);
    static const char* const kLevels[] = {"   MandatoryLevelUntrusted\n", "   MandatoryLevelLow\n",
                                          "   MandatoryLevelMedium\n",    "   MandatoryLevelHigh\n",
                                          "   MandatoryLevelSystem\n",    "   MandatoryLevelSecureProcess\n",
                                          "   MandatoryLevelCount\n"};
    AddLine(report, level >= 0 && level <= 6 ? kLevels[level] : "   MandatoryLevel Unknown\n");
  }
  if (section("_Token Elevation_\n", TokenElevation)) {
    AddLine(report, static_cast<const TOKEN_ELEVATION*>(data)->TokenIsElevated ? "Elevated" : "No Elevated");
  }
  if (section("_Token Elevation_Type_\n", TokenElevationType)) {
    DWORD type = *static_cast<const DWORD*>(data);
    AddLine(report, type == 1   ? "   TokenElevationTypeDefault\n"
                    : type == 2 ? "   TokenElevationTypeFull\n"
                    : type == 3 ? "   TokenElevationTypeLimited\n"
                                : "   Unknown\n");
  }
  if (section("_Linked Token_\n", TokenLinkedToken)) {
    HANDLE linked = static_cast<const LinkedTokenInfo*>(data)->LinkedToken;
    if (linked) {
      AddFormattedLine(report, "Linked Token 0x%x",
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(linked)));
      CloseHandle(linked);
    } else {
      AddLine(report, "NULL linked Token");
    }
  }
  if (section("_Token Statistics_\n", TokenStatistics)) {
    TOKEN_STATISTICS stats;
    std::memcpy(&stats, data, sizeof(stats));
    AddLine(report, "Token_Type\n");
    AddTokenType(report, stats.TokenType);
    AddLine(report, "_ImpersonationLevel_\n");
    AddImpersonationLevel(report, stats.ImpersonationLevel);
    AddFormattedLine(report, "Group Count %d\n", static_cast<int>(stats.GroupCount));
    AddFormattedLine(report, "Privilege Count %d\n", static_cast<int>(stats.PrivilegeCount));
    AddLine(report, "AuthenticateID\n");
    AddLogonSession(report, &stats.AuthenticationId);
    AddLine(report, "TokenID\n");
    AddLogonSession(report, &stats.TokenId);
    AddLine(report, "DynamicCharged\n");
    AddFormattedLine(report, "Bytes %d\n", static_cast<int>(stats.DynamicCharged));
    AddLine(report, "DynamicAvailable\n");
    AddFormattedLine(report, "Bytes %d\n", static_cast<int>(stats.DynamicAvailable));
  }
  if (section("_Token Source_\n", TokenSource)) {
    char name[9] = {};
    std::memcpy(name, static_cast<const TOKEN_SOURCE*>(data)->SourceName, 8);
    AddFormattedLine(report, "  %s\n", name);
  }
  if (section("_Token Owner_\n", TokenOwner)) {
    AddAccount(report, static_cast<const TOKEN_OWNER*>(data)->Owner, 0, false);
  }
  // This platform's tokens carry no default DACL record: the query fails and the section ends
  // after its heading with that error.
  section("_Default DACL_\n", TokenDefaultDacl);
  return result;
}

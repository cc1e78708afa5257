// The Win32 security calls the product code is written against, over the token objects of
// Token.h and the names of Accounts.h: binary SIDs and their text form, token queries,
// group membership and privileges. Global names, as the platform headers give them.
//
// Binary SIDs (PSID) have the Windows layout (Sid::ToBinary). A SID or text that one of
// these calls allocates is freed with LocalFree (platform/win32/LocalMemory.h).
#pragma once

#include <cstddef>

#include "platform/security/Accounts.h"
#include "platform/security/Token.h"
#include "platform/win32/LocalMemory.h"
#include "platform/win32/Types.h"

using PSID = void*;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
};

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

enum TOKEN_ELEVATION_TYPE { TokenElevationTypeDefault = 1, TokenElevationTypeFull, TokenElevationTypeLimited };

struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  LONGLONG ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  DWORD DynamicCharged;
  DWORD DynamicAvailable;
  DWORD GroupCount;
  DWORD PrivilegeCount;
  LUID ModifiedId;
};
struct TOKEN_SOURCE {
  char SourceName[8];
  LUID SourceIdentifier;
};
struct TOKEN_ORIGIN {
  LUID OriginatingLogonSession;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
  TokenRestrictedSids,
  TokenSessionId,
  TokenGroupsAndPrivileges,
  TokenSessionReference,
  TokenSandBoxInert,
  TokenAuditPolicy,
  TokenOrigin,
  TokenElevationType,
  TokenLinkedToken,
  TokenElevation,
};

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
inline constexpr DWORD SE_GROUP_RESOURCE = 0x20000000;
inline constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;

inline constexpr const char* SE_TCB_NAME = "SeTcbPrivilege";
inline constexpr const char* SE_IMPERSONATE_NAME = "SeImpersonatePrivilege";
inline constexpr const char* SE_CHANGE_NOTIFY_NAME = "SeChangeNotifyPrivilege";
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;

// SID text <-> binary. ConvertStringSidToSidA: ERROR_INVALID_SID for a malformed text,
// ERROR_INVALID_PARAMETER for null arguments; the SID is freed with LocalFree.
BOOL ConvertStringSidToSidA(const char* text, PSID* sid);
// The "S-1-..." text of a binary SID, freed with LocalFree. ERROR_INVALID_SID for a bad SID.
BOOL ConvertSidToStringSidA(PSID sid, char** text);
// A binary SID is valid when its revision is 1 and it has at most 15 sub-authorities.
BOOL IsValidSid(PSID sid);
// Size in bytes of a valid binary SID (0 for an invalid one).
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);

namespace platform::security {
// The typed form of a binary SID; false for an invalid one.
bool SidFromPointer(PSID sid, Sid& out);
}  // namespace platform::security

// Whether `sid` is the token's user or one of its enabled groups (deny-only groups do not
// count). A null token means the calling thread's token: its impersonation token, else the
// process identity. FALSE with ERROR_INVALID_HANDLE for an unknown handle, ERROR_INVALID_SID
// for a bad SID, ERROR_INVALID_PARAMETER without an out pointer.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);

// Fills `info` (the TOKEN_* record of `infoClass` followed by the SIDs it points to). When
// `info` is null or `length` is too small: FALSE, ERROR_INSUFFICIENT_BUFFER and the needed
// size in *returnLength. Classes not listed in TOKEN_* records above (default DACL, linked
// token, ...) give ERROR_INVALID_PARAMETER.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returnLength);

// The account and domain of `sid` on the local machine (Accounts.h). `system` must be null.
// Sizes are in characters: on success the lengths without the terminator; with a buffer too
// small, ERROR_INSUFFICIENT_BUFFER and the sizes needed with the terminator. ERROR_NONE_MAPPED
// for a SID without a name.
BOOL LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* nameLength, char* domain,
                       DWORD* domainLength, SID_NAME_USE* use);

// Privilege names and ids. ERROR_NO_SUCH_PRIVILEGE for an unknown name or id.
BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid);
BOOL LookupPrivilegeNameA(const char* system, const LUID* luid, char* name, DWORD* nameLength);
BOOL LookupPrivilegeDisplayNameA(const char* system, const char* name, char* display, DWORD* displayLength,
                                 DWORD* languageId);

// Enables (SE_PRIVILEGE_ENABLED), disables (0) or removes (SE_PRIVILEGE_REMOVED) the listed
// privileges of the token; `disableAll` disables every privilege and ignores `newState`.
// Only privileges the token holds change. Returns TRUE when the call was valid and then sets
// the last error: 0 when every listed privilege was adjusted, ERROR_NOT_ALL_ASSIGNED (1300)
// when the token lacks one of them. `previousState` (optional, `bufferLength` bytes) receives
// the former state of the privileges that changed.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// The Local Security Authority's logon interface, as far as the system uses it: a caller
// connects (as a trusted logon process, or untrusted), looks up an authentication package and
// asks it to log a user on. The one package is "Kerberos", and the one logon it performs is
// the service-for-user logon (S4U): a user named only by principal name is logged on without a
// password through Kerberos protocol transition, performed against the realm's KDC with the
// service's own keys (see KerberosS4u.h). The user's SID and groups come from the account
// resolver (AccountResolver.h), by default the directory.
//
// A trusted connection needs SeTcbPrivilege enabled on the caller's token (its thread token,
// else the process token); without it LsaRegisterLogonProcess fails with
// STATUS_PORT_CONNECTION_REFUSED (which maps to ERROR_ACCESS_DENIED). Over an untrusted
// connection an S4U logon still succeeds, but the token is an identification token: it
// names the user and groups and cannot be impersonated.
//
// Connections are kernel objects (platform/win32/Handle.h): every handle from
// LsaRegisterLogonProcess / LsaConnectUntrusted must be released with
// LsaDeregisterLogonProcess; a token from LsaLogonUser with CloseHandle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/lsa/NtStatus.h"
#include "platform/security/Luid.h"
#include "platform/security/Security.h"
#include "platform/win32/Types.h"

using USHORT = std::uint16_t;

// A counted 8-bit string: Length is the number of bytes without a terminator.
struct LSA_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char* Buffer;
};

// A counted UTF-16 string as it sits inside a logon record: Length in bytes, no terminator.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char16_t* Buffer;
};

using LSA_OPERATIONAL_MODE = ULONG;

enum SECURITY_LOGON_TYPE : ULONG {
  Interactive = 2,
  Network = 3,
  Batch = 4,
  Service = 5,
};

// Message types of the Kerberos package's logon records.
enum KERB_LOGON_SUBMIT_TYPE : ULONG {
  KerbS4ULogon = 12,
};

// KERB_S4U_LOGON: the S4U logon record of the Kerberos package, 64-bit layout. The two
// strings' buffers point into the same block, after the fixed part.
inline constexpr std::size_t KERB_S4U_LOGON_SIZE = 40;
inline constexpr std::size_t KERB_S4U_LOGON_MESSAGE_TYPE = 0;
inline constexpr std::size_t KERB_S4U_LOGON_FLAGS = 4;
inline constexpr std::size_t KERB_S4U_LOGON_CLIENT_UPN = 8;     // UNICODE_STRING
inline constexpr std::size_t KERB_S4U_LOGON_CLIENT_REALM = 24;  // UNICODE_STRING
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);

struct QUOTA_LIMITS {
  std::size_t PagedPoolLimit;
  std::size_t NonPagedPoolLimit;
  std::size_t MinimumWorkingSetSize;
  std::size_t MaximumWorkingSetSize;
  std::size_t PagefileLimit;
  LONGLONG TimeLimit;
};

// Registers the caller as the logon process `logonProcessName` (1 to 127 characters).
// Needs SeTcbPrivilege enabled on the caller's token (see above).
NTSTATUS LsaRegisterLogonProcess(const LSA_STRING* logonProcessName, HANDLE* lsaHandle,
                                 LSA_OPERATIONAL_MODE* securityMode);
// An untrusted connection: always allowed.
NTSTATUS LsaConnectUntrusted(HANDLE* lsaHandle);
// The identifier of the package named `packageName` ("Kerberos"); STATUS_NO_SUCH_PACKAGE
// for any other name.
NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, const LSA_STRING* packageName, ULONG* authenticationPackage);

// Logs a user on. With the Kerberos package and a KERB_S4U_LOGON record (message type
// KerbS4ULogon, flags 0, the client's principal name, an optional realm) the logon is an S4U
// logon of that principal. The record's string buffers must lie inside the record.
// Every output must be given; on success *token is a new token handle (the caller closes it),
// *logonId a new logon-session identifier, *profileBuffer null (network logons return no
// profile) and *subStatus STATUS_SUCCESS. On failure *token is null and the result (and
// *subStatus, which may be more precise) say why: STATUS_NO_SUCH_USER for a principal that
// the KDC or the directory does not know, STATUS_LOGON_FAILURE for a refused logon,
// STATUS_NO_LOGON_SERVERS when no KDC answers, STATUS_INVALID_PARAMETER for a malformed record.
NTSTATUS LsaLogonUser(HANDLE lsaHandle, const LSA_STRING* originName, SECURITY_LOGON_TYPE logonType,
                      ULONG authenticationPackage, const void* authenticationInformation,
                      ULONG authenticationInformationLength, const TOKEN_GROUPS* localGroups /* must be null */,
                      const TOKEN_SOURCE* sourceContext, void** profileBuffer, ULONG* profileBufferLength,
                      LUID* logonId, HANDLE* token, QUOTA_LIMITS* quotas, NTSTATUS* subStatus);

// Frees a buffer that LsaLogonUser returned (null is accepted and ignored).
NTSTATUS LsaFreeReturnBuffer(void* buffer);
// Releases a connection from LsaRegisterLogonProcess or LsaConnectUntrusted.
NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle);
// The Win32 error of an NTSTATUS; ERROR_MR_MID_NOT_FOUND for a status with none.
ULONG LsaNtStatusToWinError(NTSTATUS status);

namespace platform::lsa {

// Calls into the package so far in this process, for tests that prove a logon was or was not
// attempted.
struct CallCounts {
  std::size_t registrations = 0;   // LsaRegisterLogonProcess calls
  std::size_t untrusted = 0;       // LsaConnectUntrusted calls
  std::size_t logons = 0;          // LsaLogonUser calls
  std::size_t openConnections = 0; // connections not yet deregistered
};
CallCounts Counts();

// Reads a KERB_S4U_LOGON record of `length` bytes (the caller's input: nothing outside it is
// ever read): the client's principal name and the realm (empty when none is given), as UTF-8.
// STATUS_SUCCESS; STATUS_NOT_SUPPORTED for another message type or non-zero flags;
// STATUS_INVALID_PARAMETER for a null or short record, a string whose buffer does not lie
// wholly inside the record after the fixed part, an odd length or one above its maximum, a
// NUL or an unpaired surrogate in a string, or an empty client name (both outputs then empty).
NTSTATUS ParseS4uLogonRecord(const void* record, ULONG length, std::string& client, std::string& realm);

}  // namespace platform::lsa

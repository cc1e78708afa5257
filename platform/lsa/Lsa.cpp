/*
 * Carries a logon from a caller's connection to a token handle. A caller first opens a connection,
 * whose trusted flag is fixed then, and may look up the package number that LsaLogonUser expects.
 * LsaLogonUser checks its arguments, has ParseS4uLogonRecord copy the names out of the caller's
 * record, and passes them to S4uLogonOf, which goes through settings, KDC and account resolver
 * before it builds the token. The trusted flag matters only at that last step, where it decides
 * the kind of token. Process-wide atomic counters record the calls.
 */
#include "platform/lsa/Lsa.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/com/Variant.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/lsa/KerberosS4u.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"

namespace platform::lsa {
namespace {

constexpr ULONG kKerberosPackage = 2;
constexpr char kKerberosName[] = "Kerberos";
constexpr std::size_t kMaxLogonProcessName = 127;

// The object behind an LSA handle. It does not change after construction, so threads can share it
// without a lock.
class Connection : public platform::win32::KernelObject {
 public:
  Connection(bool trusted, std::string name) : trusted_(trusted), name_(std::move(name)) {}
  bool Trusted() const { return trusted_; }

 private:
  bool trusted_;
  std::string name_;
};

// The first three count calls on entry, failed ones included. g_open instead follows live
// connections: it rises only once a handle exists and falls on deregistration.
std::atomic<std::size_t> g_registrations{0}, g_untrusted{0}, g_logons{0}, g_open{0};

// An empty string passes even with a null Buffer, so a caller that needs text must also test
// Length.
bool ValidString(const LSA_STRING* s) {
  return s != nullptr && s->Length <= s->MaximumLength && (s->Length == 0 || s->Buffer != nullptr);
}

// Needs a string that passed ValidString. The length is explicit because the buffer need not end
// in a NUL.
std::string Text(const LSA_STRING* s) { return s->Length == 0 ? std::string() : std::string(s->Buffer, s->Length); }

// The privilege must be both present and enabled; holding it disabled is not enough, and having no
// token at all counts as no.
bool CallerHoldsTcb() {
  std::shared_ptr<platform::security::Token> token = platform::security::EffectiveToken();
  if (!token) return false;
  for (const auto& privilege : token->Privileges())
    if (privilege.name == "SeTcbPrivilege" && privilege.enabled) return true;
  return false;
}

// These readers build little-endian values byte by byte, so the record needs no alignment: bytes
// 34 12 (hex) give 0x1234. They check no bounds; the caller must have made sure the bytes exist.
std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Read64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Read32(p)) | (static_cast<std::uint64_t>(Read32(p + 4)) << 32);
}

// Reads the counted UTF-16 string at `offset` of the record into UTF-8. Its buffer must lie
// wholly inside the record: the record is the caller's input, and a pointer elsewhere is never
// followed.
bool ReadRecordString(const std::uint8_t* record, std::size_t size, std::size_t offset, std::string& out) {
  out.clear();
  std::uint16_t length = Read16(record + offset);
  std::uint16_t maximum = Read16(record + offset + 2);
  std::uint64_t address = Read64(record + offset + 8);
  // An empty string is accepted before its address is looked at, so its buffer pointer may be null
  // or anything else.
  if (length == 0) return true;
  // Length counts bytes, so an odd value would split a UTF-16 unit.
  if (length % 2 != 0 || length > maximum) return false;
  std::uint64_t begin = reinterpret_cast<std::uintptr_t>(record);
  // The order of the tests matters: address is known to be at most begin + size before the
  // subtraction, which therefore cannot wrap. In a 60-byte record a string at offset 40 has 60 -
  // 40 = 20 bytes left, so length 20 passes and 22 fails.
  if (address < begin + KERB_S4U_LOGON_SIZE || address > begin + size || length > begin + size - address) return false;
  // The pointer is formed from the record plus a checked offset, not from the caller's address.
  const std::uint8_t* p = record + (address - begin);
  std::u16string wide;
  for (std::size_t i = 0; i < length; i += 2) wide.push_back(static_cast<char16_t>(Read16(p + i)));
  // An unpaired surrogate or a NUL makes the name invalid.
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    // A high surrogate must be followed by a low one, as in D83D DE00; the extra increment then
    // steps over the low half, which would be refused if met alone.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return false;
      ++i;
    } else if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0) {
      return false;
    }
  }
  out = platform::com::Utf16ToUtf8(wide);
  return true;
}

// Expects token and subStatus to be non-null, as LsaLogonUser has checked. Each failure path sets
// *subStatus; success leaves the STATUS_SUCCESS that the caller put there.
NTSTATUS S4uLogonOf(const std::string& userPrincipalName, const std::string& realmOverride, bool trusted,
                    const LUID& logonId, HANDLE* token, NTSTATUS* subStatus) {
  KerberosSettings settings;
  std::string error;
  if (!ReadKerberosSettings(settings, error)) {
    *subStatus = STATUS_NO_SUCH_DOMAIN;
    return STATUS_NO_LOGON_SERVERS;
  }
  if (!realmOverride.empty() && realmOverride != settings.realm) {
    // Only the configured realm has a KDC and keys for this service.
    *subStatus = STATUS_NO_SUCH_DOMAIN;
    return STATUS_NO_SUCH_DOMAIN;
  }
  std::string canonical, detail;
  NTSTATUS status = S4uSelf(settings, ClientPrincipal(userPrincipalName, settings.realm), canonical, detail);
  if (!NT_SUCCESS(status)) {
    *subStatus = status;
    // Only an unknown user and an unreachable KDC keep their status here. A disabled account or a
    // clock difference comes back as STATUS_LOGON_FAILURE, with the precise code in *subStatus.
    return status == STATUS_NO_SUCH_USER || status == STATUS_NO_LOGON_SERVERS ? status : STATUS_LOGON_FAILURE;
  }
  Account account;
  status = ResolveAccount(userPrincipalName, canonical, account);
  if (!NT_SUCCESS(status)) {
    *subStatus = status;
    return status;
  }
  platform::security::TokenInfo info;
  info.user = account.user;
  // The resolver's domain wins; the configured one fills in when it gives none.
  info.domain = account.domain.empty() ? settings.domain : account.domain;
  info.userSid = account.sid;
  info.groups = account.groups;
  // Only a trusted logon process gets a token it can impersonate with; an untrusted caller
  // learns who the user is and no more.
  platform::security::RegisterAccount(info.userSid, info.user, info.domain, SidTypeUser);
  // Both branches move info away, so the account registration above has to come first.
  auto object = trusted ? std::make_shared<platform::security::Token>(std::move(info), false)
                        : std::make_shared<platform::security::Token>(std::move(info), true, SecurityIdentification);
  // Packs the LUID into 64 bits: HighPart 1 and LowPart 5 give 0x100000005. Widening comes before
  // the shift because a 32-bit value cannot be shifted by 32.
  object->SetLogonId((static_cast<std::uint64_t>(static_cast<DWORD>(logonId.HighPart)) << 32) | logonId.LowPart);
  *token = platform::win32::RegisterHandle(object);
  if (*token == nullptr) {
    *subStatus = STATUS_NO_MEMORY;
    return STATUS_NO_MEMORY;
  }
  return STATUS_SUCCESS;
}

}  // namespace

CallCounts Counts() {
  // Each counter is loaded by itself, so while other threads are making calls the numbers need not
  // belong to one moment.
  CallCounts counts;
  counts.registrations = g_registrations.load();
  counts.untrusted = g_untrusted.load();
  counts.logons = g_logons.load();
  counts.openConnections = g_open.load();
  return counts;
}

}  // namespace platform::lsa

using namespace platform::lsa;

NTSTATUS LsaRegisterLogonProcess(const LSA_STRING* logonProcessName, HANDLE* lsaHandle,
                                 LSA_OPERATIONAL_MODE* securityMode) {
  ++g_registrations;
  // ValidString has to run before the Length tests, since it is what rules out a null name.
  if (lsaHandle == nullptr || securityMode == nullptr || !ValidString(logonProcessName) ||
      logonProcessName->Length == 0 || logonProcessName->Length > kMaxLogonProcessName)
    return STATUS_INVALID_PARAMETER;
  *lsaHandle = nullptr;
  *securityMode = 0;
  // The outputs are already cleared at this point, so a refused caller is left with a null handle.
  if (!CallerHoldsTcb()) return STATUS_PORT_CONNECTION_REFUSED;
  *lsaHandle = platform::win32::RegisterHandle(std::make_shared<Connection>(true, Text(logonProcessName)));
  if (*lsaHandle == nullptr) return STATUS_NO_MEMORY;
  ++g_open;
  return STATUS_SUCCESS;
}

NTSTATUS LsaConnectUntrusted(HANDLE* lsaHandle) {
  ++g_untrusted;
  if (lsaHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *lsaHandle = platform::win32::RegisterHandle(std::make_shared<Connection>(false, std::string()));
  if (*lsaHandle == nullptr) return STATUS_NO_MEMORY;
  ++g_open;
  return STATUS_SUCCESS;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, const LSA_STRING* packageName, ULONG* authenticationPackage) {
  // Any open connection will do, trusted or not.
  if (!platform::win32::LookupHandleAs<Connection>(lsaHandle)) return STATUS_INVALID_HANDLE;
  if (!ValidString(packageName) || authenticationPackage == nullptr) return STATUS_INVALID_PARAMETER;
  // The comparison is exact, so "kerberos" is not found.
  if (Text(packageName) != kKerberosName) return STATUS_NO_SUCH_PACKAGE;
  *authenticationPackage = kKerberosPackage;
  return STATUS_SUCCESS;
}

NTSTATUS LsaLogonUser(HANDLE lsaHandle, const LSA_STRING* originName, SECURITY_LOGON_TYPE logonType,
                      ULONG authenticationPackage, const void* authenticationInformation,
                      ULONG authenticationInformationLength, const TOKEN_GROUPS* localGroups,
                      const TOKEN_SOURCE* sourceContext, void** profileBuffer, ULONG* profileBufferLength,
                      LUID* logonId, HANDLE* token, QUOTA_LIMITS* quotas, NTSTATUS* subStatus) {
  ++g_logons;
  // Outputs are reset before anything is checked, each behind its own null test, so even a call
  // that fails at once leaves no stale token or profile pointer.
  if (token != nullptr) *token = nullptr;
  if (profileBuffer != nullptr) *profileBuffer = nullptr;
  if (profileBufferLength != nullptr) *profileBufferLength = 0;
  if (subStatus != nullptr) *subStatus = STATUS_SUCCESS;
  // The shared pointer keeps the connection object alive for the whole call, even if another
  // thread deregisters the handle meanwhile.
  std::shared_ptr<Connection> connection = platform::win32::LookupHandleAs<Connection>(lsaHandle);
  if (!connection) return STATUS_INVALID_HANDLE;
  if (!ValidString(originName) || sourceContext == nullptr || profileBuffer == nullptr ||
      profileBufferLength == nullptr || logonId == nullptr || token == nullptr || quotas == nullptr ||
      subStatus == nullptr || authenticationInformation == nullptr)
    return STATUS_INVALID_PARAMETER;
  // Extra groups are refused rather than dropped, so a caller never takes a token without them for
  // one that has them.
  if (localGroups != nullptr) return STATUS_NOT_SUPPORTED;
  if (authenticationPackage != kKerberosPackage) return STATUS_NO_SUCH_PACKAGE;
  if (logonType != Network) return STATUS_NOT_SUPPORTED;

  std::string client, realm;
  const NTSTATUS parsed =
      platform::lsa::ParseS4uLogonRecord(authenticationInformation, authenticationInformationLength, client, realm);
  if (!NT_SUCCESS(parsed)) return parsed;

  // Quotas are written only once the record has parsed; earlier failures leave the caller's
  // structure untouched.
  std::memset(quotas, 0, sizeof *quotas);
  LUID session{};
  if (!AllocateLocallyUniqueId(&session)) return STATUS_INTERNAL_ERROR;
  // The session identifier stays local until the logon succeeds, so *logonId is not touched on
  // failure.
  NTSTATUS status = S4uLogonOf(client, realm, connection->Trusted(), session, token, subStatus);
  if (!NT_SUCCESS(status)) return status;
  *logonId = session;
  return STATUS_SUCCESS;
}

namespace platform::lsa {

NTSTATUS ParseS4uLogonRecord(const void* record, ULONG length, std::string& client, std::string& realm) {
  client.clear();
  realm.clear();
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  // The size test must come first: the fixed-offset reads below rely on 40 bytes being there. The
  // realm descriptor, the last field, starts at 24 and takes 16 bytes, ending exactly at 40.
  if (bytes == nullptr || length < KERB_S4U_LOGON_SIZE) return STATUS_INVALID_PARAMETER;
  if (Read32(bytes + KERB_S4U_LOGON_MESSAGE_TYPE) != KerbS4ULogon) return STATUS_NOT_SUPPORTED;
  if (Read32(bytes + KERB_S4U_LOGON_FLAGS) != 0) return STATUS_NOT_SUPPORTED;
  // The realm may be empty, the client may not. Both outputs are cleared on failure because the
  // client may already have been read when the realm turns out bad.
  if (!ReadRecordString(bytes, length, KERB_S4U_LOGON_CLIENT_UPN, client) ||
      !ReadRecordString(bytes, length, KERB_S4U_LOGON_CLIENT_REALM, realm) || client.empty()) {
    client.clear();
    realm.clear();
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

}  // namespace platform::lsa

NTSTATUS LsaFreeReturnBuffer(void* buffer) {
  // LsaLogonUser returns no buffers here; nothing else may be passed.
  return buffer == nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle) {
  // The type check keeps a token or other handle passed by mistake from being closed here and from
  // lowering the open count.
  if (!platform::win32::LookupHandleAs<Connection>(lsaHandle)) return STATUS_INVALID_HANDLE;
  CloseHandle(lsaHandle);
  --g_open;
  return STATUS_SUCCESS;
}

// Several statuses may share one Win32 error, so the mapping cannot be reversed. A new status
// needs its own case, or it ends up in the default. After a failed LsaLogonUser, translating
// *subStatus as well can tell more, for instance ERROR_TIME_SKEW.
ULONG LsaNtStatusToWinError(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_PORT_CONNECTION_REFUSED: return ERROR_ACCESS_DENIED;
    case STATUS_NO_LOGON_SERVERS: return ERROR_NO_LOGON_SERVERS;
    case STATUS_PRIVILEGE_NOT_HELD: return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_NO_SUCH_USER: return ERROR_NO_SUCH_USER;
    case STATUS_LOGON_FAILURE: return ERROR_LOGON_FAILURE;
    case STATUS_ACCOUNT_DISABLED: return ERROR_ACCOUNT_DISABLED;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_NO_SUCH_DOMAIN: return ERROR_NO_SUCH_DOMAIN;
    case STATUS_INTERNAL_ERROR: return ERROR_INTERNAL_ERROR;
    case STATUS_NO_SUCH_PACKAGE: return ERROR_NO_SUCH_PACKAGE;
    case STATUS_TIME_DIFFERENCE_AT_DC: return ERROR_TIME_SKEW;
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

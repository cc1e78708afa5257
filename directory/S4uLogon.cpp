/*
 * Obtains a Windows token for a user by name alone, through a Kerberos S4U request to the local
 * security authority. S4uLogon opens an LSA connection, looks up the package number, has
 * BuildS4uLogonBlock lay out the request and submits it with LsaLogonUser; an opened connection is
 * closed again before it returns. LogLsaFailure both logs and stores the error code, and
 * S4uLogon's control flow relies on that stored code. CheckProcessPrivilege is to run first, since
 * it changes the process token that the registration depends on.
 */
#include "directory/S4uLogon.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/Log.h"
#include "platform/com/Variant.h"
#include "platform/lsa/Lsa.h"
#include "platform/security/Token.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace {

constexpr std::size_t kMaxSystemText = 256;
// 65535 / 2 gives 32767 units, or 65534 bytes, the largest even byte count that a 16-bit length
// field can hold.
constexpr std::size_t kMaxNameUnits = 0xFFFF / 2;

// A counted narrow string over a fixed text: length without, maximum length with the
// terminator.
struct CountedText {
  // The text may have at most 31 characters, as the buffer holds 32 bytes with the terminator; the
  // longest one used below has 22. value.Buffer points into this same object, so a copied
  // CountedText would still refer to the first one's buffer.
  explicit CountedText(const char* text) {
    std::size_t length = std::strlen(text);
    std::memcpy(buffer, text, length + 1);
    value.Length = static_cast<USHORT>(length);
    value.MaximumLength = static_cast<USHORT>(length + 1);
    value.Buffer = buffer;
  }
  char buffer[32];
  LSA_STRING value;
};

// The Put functions write the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(BYTE* p, std::uint16_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void Put64(BYTE* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace

DWORD CheckProcessPrivilege(bool& enabled) {
  enabled = false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return GetLastError();
  LUID tcb;
  if (LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &tcb)) {
    // Cleared so that the error read below comes from AdjustTokenPrivileges. When the lookup
    // itself fails, this block is skipped and the lookup's error is the one read.
    SetLastError(ERROR_SUCCESS);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = tcb;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  // AdjustTokenPrivileges succeeds without assigning a privilege the token does not hold: the
  // last error (ERROR_NOT_ALL_ASSIGNED) is what tells.
  DWORD error = GetLastError();
  // The error is already saved, because CloseHandle may change the thread's last error.
  CloseHandle(token);
  enabled = error == ERROR_SUCCESS;
  return error;
}

DWORD LogLsaFailure(DWORD& error, const std::u16string& functionName, DWORD win32Error) {
  std::string text;
  if (platform::win32::FormatMessageText(win32Error, text)) {
    if (text.size() > kMaxSystemText) text.resize(kMaxSystemText);
  } else {
    // Without a system text the number itself is logged: error 5 gives "hr = 0x00000005".
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "hr = 0x%08X", win32Error);
    text = fallback;
  }
  LogPrint("%s failed: %s\n", platform::com::Utf16ToUtf8(functionName).c_str(), text.c_str());
  error = win32Error;
  return error;
}

std::unique_ptr<BYTE[]> BuildS4uLogonBlock(const std::u16string& userPrincipalName, ULONG& size, DWORD& error) {
  size = 0;
  if (userPrincipalName.size() > kMaxNameUnits) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const std::size_t nameBytes = userPrincipalName.size() * 2;
  const std::size_t total = KERB_S4U_LOGON_SIZE + nameBytes;
  std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[total]());
  if (!block) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // For the name "ab" the block has 44 bytes: both lengths are 4, and the units stand at offsets
  // 40 and 42. Length and maximum are equal because no terminator is stored.
  BYTE* p = block.get();
  Put32(p + 0, KerbS4ULogon);
  Put32(p + 4, 0);
  Put16(p + 8, static_cast<std::uint16_t>(nameBytes));
  Put16(p + 10, static_cast<std::uint16_t>(nameBytes));
  Put32(p + 12, 0);
  Put64(p + 16, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p + KERB_S4U_LOGON_SIZE)));
  // 24..39: the client realm, empty: length 0, maximum 0, no buffer (already zero).
  for (std::size_t i = 0; i < userPrincipalName.size(); ++i)
    Put16(p + KERB_S4U_LOGON_SIZE + 2 * i, static_cast<std::uint16_t>(userPrincipalName[i]));
  size = static_cast<ULONG>(total);
  return block;
}

HANDLE S4uLogon(DWORD& error, const std::u16string& userPrincipalName) {
  error = ERROR_SUCCESS;
  HANDLE lsa = nullptr;
  LSA_OPERATIONAL_MODE mode = 0;
  CountedText processName("W3WP");
  NTSTATUS status = LsaRegisterLogonProcess(&processName.value, &lsa, &mode);
  if (status != STATUS_SUCCESS) {
    lsa = nullptr;
    LogLsaFailure(error, u"LsaRegisterLogonProcess", LsaNtStatusToWinError(status));
    // This reads the code LogLsaFailure has just stored. Other registration errors are final and
    // end at the check below.
    if (error == ERROR_ACCESS_DENIED) {
      // Not a trusted logon process: the untrusted connection still performs the logon.
      status = LsaConnectUntrusted(&lsa);
      if (status != STATUS_SUCCESS) {
        lsa = nullptr;
        LogLsaFailure(error, u"LsaConnectUntrusted", LsaNtStatusToWinError(status));
      } else {
        // The refused registration left its error here; without this reset the next check would
        // close the working connection.
        error = ERROR_SUCCESS;
      }
    }
  }
  if (lsa == nullptr || error != ERROR_SUCCESS) {
    if (lsa != nullptr) LsaDeregisterLogonProcess(lsa);
    return nullptr;
  }

  HANDLE token = nullptr;
  ULONG package = 0;
  CountedText packageName("Kerberos");
  status = LsaLookupAuthenticationPackage(lsa, &packageName.value, &package);
  if (status != STATUS_SUCCESS) {
    LogLsaFailure(error, u"LsaLookupAuthenticationPackage", LsaNtStatusToWinError(status));
    LsaDeregisterLogonProcess(lsa);
    return nullptr;
  }

  ULONG blockSize = 0;
  DWORD blockError = ERROR_SUCCESS;
  std::unique_ptr<BYTE[]> block = BuildS4uLogonBlock(userPrincipalName, blockSize, blockError);
  if (!block) {
    LogLsaFailure(error, u"S4uLogon request", blockError);
    LsaDeregisterLogonProcess(lsa);
    return nullptr;
  }

  TOKEN_SOURCE source{};
  // The five characters go without a terminator into a fixed eight-byte field, whose remaining
  // bytes are zero from the initialization.
  std::memcpy(source.SourceName, "ZBWeb", 5);
  if (!AllocateLocallyUniqueId(&source.SourceIdentifier)) {
    error = GetLastError();
    LsaDeregisterLogonProcess(lsa);
    return nullptr;
  }

  CountedText originName("Zorbane Protocol Trans");
  void* profile = nullptr;
  ULONG profileLength = 0;
  LUID logonId{};
  QUOTA_LIMITS quotas{};
  NTSTATUS subStatus = STATUS_SUCCESS;
  status = LsaLogonUser(lsa, &originName.value, Network, package, block.get(), blockSize, nullptr, &source, &profile,
                        &profileLength, &logonId, &token, &quotas, &subStatus);
  if (status != STATUS_SUCCESS) {
    token = nullptr;
    LogLsaFailure(error, u"LsaLogonUser", LsaNtStatusToWinError(status));
  } else {
    error = ERROR_SUCCESS;
  }
  // The profile buffer is allocated by the LSA and has to go back through LsaFreeReturnBuffer, not
  // delete.
  if (profile != nullptr) LsaFreeReturnBuffer(profile);

  // The request holds a pointer into the block, so the block had to live until LsaLogonUser
  // returned. The token does not depend on the block or on the connection closed next.
  block.reset();
  LsaDeregisterLogonProcess(lsa);
  return token;
}

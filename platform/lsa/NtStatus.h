// The NTSTATUS codes the logon interface (Lsa.h) and the parts behind it (the Kerberos
// exchange, the account resolver) report: negative is a failure, see NT_SUCCESS.
#pragma once

#include "platform/win32/Types.h"

using NTSTATUS = LONG;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// The failure codes have their top bit set and do not fit a signed 32-bit LONG as written, hence
// the casts. They wrap to negative values: 0xC0000008 becomes -1073741816, which is what
// NT_SUCCESS relies on.
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_PORT_CONNECTION_REFUSED = static_cast<NTSTATUS>(0xC0000041);
inline constexpr NTSTATUS STATUS_NO_LOGON_SERVERS = static_cast<NTSTATUS>(0xC000005E);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);
inline constexpr NTSTATUS STATUS_NO_SUCH_USER = static_cast<NTSTATUS>(0xC0000064);
inline constexpr NTSTATUS STATUS_WRONG_PASSWORD = static_cast<NTSTATUS>(0xC000006A);
// The logon path also uses this as its catch-all, so it does not by itself say what was wrong.
inline constexpr NTSTATUS STATUS_LOGON_FAILURE = static_cast<NTSTATUS>(0xC000006D);
inline constexpr NTSTATUS STATUS_ACCOUNT_DISABLED = static_cast<NTSTATUS>(0xC0000072);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_NO_SUCH_DOMAIN = static_cast<NTSTATUS>(0xC00000DF);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
inline constexpr NTSTATUS STATUS_NO_SUCH_PACKAGE = static_cast<NTSTATUS>(0xC00000FE);
inline constexpr NTSTATUS STATUS_TIME_DIFFERENCE_AT_DC = static_cast<NTSTATUS>(0xC0000133);

// Tests the sign only, so a positive status would count as success too. Compare with
// STATUS_SUCCESS where exactly 0 is meant.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

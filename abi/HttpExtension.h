// The extension side of the web server's module interface: what the host hands an extension
// ("QuodeckISAPI.so") per request, and what the extension hands back. The host (host/isapi)
// fills these records; the extension reads them and calls back through the function pointers.
// Every record keeps the 64-bit layout the static_asserts below fix; append nothing, reorder
// nothing: both sides are built separately.
//
// Texts are NUL-terminated UTF-8. A pointer the host puts into a record stays valid until the
// request ends (HSE_REQ_DONE_WITH_SESSION for a pending request, the return of
// HttpExtensionProc otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/win32/Types.h"

// The host's handle of one request; opaque to the extension, passed back in every callback.
using HCONN = void*;

// Buffer lengths of the records, terminating NUL included.
inline constexpr std::size_t HSE_MAX_EXT_DLL_NAME_LEN = 256;
inline constexpr std::size_t HSE_LOG_BUFFER_LEN = 80;

// A module-interface version: major version in the high word, minor in the low word.
constexpr DWORD MakeIsapiVersion(WORD major, WORD minor) { return (static_cast<DWORD>(major) << 16) | minor; }
// The interface version the host offers (it behaves as web server version 7.0).
inline constexpr DWORD HSE_VERSION = MakeIsapiVersion(7, 0);

// Results of HttpExtensionProc.
inline constexpr DWORD HSE_STATUS_SUCCESS = 1;                // answered; the host ends the request
inline constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;  // the same, keeping the connection
inline constexpr DWORD HSE_STATUS_PENDING = 3;                // the extension ends it later (DONE_WITH_SESSION)
inline constexpr DWORD HSE_STATUS_ERROR = 4;                  // failed; the host answers 500 if nothing was sent

// Requests of ServerSupportFunction that the system makes. Arguments, in the order
// (buffer, size, data type):
//   HSE_REQ_SEND_RESPONSE_HEADER: buffer = the status text ("200 OK"; null means "200 OK"),
//     size unused, data type = the header text cast to DWORD* (header lines each ended by CR LF,
//     an empty line after the last; body bytes may follow in the same text), or null. Sent at
//     most once per request; a second call fails with ERROR_INVALID_PARAMETER.
//   HSE_REQ_DONE_WITH_SESSION: buffer = null or a DWORD* holding an HSE_STATUS_* value; size
//     and data type unused. Ends a request for which HttpExtensionProc returned
//     HSE_STATUS_PENDING; called exactly once for it, from any thread. After it returns the
//     control block and every pointer in it are gone.
//   HSE_REQ_GET_IMPERSONATION_TOKEN: buffer = a HANDLE* that receives the token of the
//     request's authenticated user; size and data type unused. The token belongs to the host:
//     the extension impersonates with it and never closes it.
// An unknown request fails with ERROR_INVALID_PARAMETER.
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
inline constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;
inline constexpr DWORD HSE_REQ_GET_IMPERSONATION_TOKEN = 1011;

// What GetExtensionVersion fills once at load.
struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;                        // the extension's own version (MakeIsapiVersion)
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];  // NUL-terminated description
};

static_assert(std::is_standard_layout_v<HSE_VERSION_INFO> && std::is_trivial_v<HSE_VERSION_INFO>);
static_assert(offsetof(HSE_VERSION_INFO, dwExtensionVersion) == 0);
static_assert(offsetof(HSE_VERSION_INFO, lpszExtensionDesc) == 4);
static_assert(sizeof(HSE_VERSION_INFO) == 260);

// The callbacks of a control block. Each returns TRUE on success; on failure FALSE with the
// thread's last error set (platform/win32/LastError.h).
extern "C" {
// Copies the server variable `name` (NUL-terminated) into `buffer`. *size: the buffer's length
// in, the bytes written (NUL included) out. A buffer too small: FALSE, ERROR_INSUFFICIENT_BUFFER
// and *size the length needed. An unknown name: FALSE, ERROR_INVALID_INDEX.
using PFN_HSE_GETSERVERVARIABLE = BOOL (*)(HCONN conn, char* name, void* buffer, DWORD* size);
// Sends *bytes bytes of `buffer` to the client (after the response header); *bytes out: the
// bytes sent. `reserved` is 0 (synchronous).
using PFN_HSE_WRITECLIENT = BOOL (*)(HCONN conn, void* buffer, DWORD* bytes, DWORD reserved);
// Reads request body bytes beyond those in lpbData. *size: the buffer's length in, the bytes
// read out (0 at the end of the body).
using PFN_HSE_READCLIENT = BOOL (*)(HCONN conn, void* buffer, DWORD* size);
// One of the HSE_REQ_* requests above.
using PFN_HSE_SERVERSUPPORTFUNCTION = BOOL (*)(HCONN conn, DWORD request, void* buffer, DWORD* size,
                                               DWORD* dataType);
}

// The per-request record handed to HttpExtensionProc. Owned by the host; the extension writes
// only dwHttpStatusCode and lpszLogData.
struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;                          // sizeof(EXTENSION_CONTROL_BLOCK)
  DWORD dwVersion;                       // HSE_VERSION
  HCONN ConnID;                          // passed back in every callback
  DWORD dwHttpStatusCode;                // the status the extension answered with (for the log)
  char lpszLogData[HSE_LOG_BUFFER_LEN];  // extension text for the host's log line
  char* lpszMethod;                      // "GET", "POST", ...
  char* lpszQueryString;                 // after the "?", without it; "" when none
  char* lpszPathInfo;                    // the URL path after the extension's mapping
  char* lpszPathTranslated;              // the same as a file-system path
  DWORD cbTotalBytes;                    // request body length (0xFFFFFFFF: unknown or larger)
  DWORD cbAvailable;                     // body bytes already read into lpbData
  BYTE* lpbData;                         // those bytes
  char* lpszContentType;                 // the request's Content-Type, "" when none
  PFN_HSE_GETSERVERVARIABLE GetServerVariable;
  PFN_HSE_WRITECLIENT WriteClient;
  PFN_HSE_READCLIENT ReadClient;
  PFN_HSE_SERVERSUPPORTFUNCTION ServerSupportFunction;
};

static_assert(sizeof(void*) == 8, "the records' layout is the 64-bit one");
static_assert(std::is_standard_layout_v<EXTENSION_CONTROL_BLOCK> && std::is_trivial_v<EXTENSION_CONTROL_BLOCK>);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbSize) == 0);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, dwVersion) == 4);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode) == 16);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString) == 112);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathInfo) == 120);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated) == 128);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable) == 140);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType) == 152);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, WriteClient) == 168);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient) == 176);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 184);
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == 192);

// The extension's three exports, bound by the host with dlsym under these names.
extern "C" {
// Once at load; TRUE accepts the load.
using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO* version);
// Once per request, on a host worker thread; an HSE_STATUS_* value.
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK* ecb);
// Once before unload, after the last request ended. `flags` is 0.
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD flags);
}

inline constexpr const char* kGetExtensionVersionName = "GetExtensionVersion";
inline constexpr const char* kHttpExtensionProcName = "HttpExtensionProc";
inline constexpr const char* kTerminateExtensionName = "TerminateExtension";

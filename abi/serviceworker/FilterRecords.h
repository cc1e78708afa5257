// The web server's filter records a service worker is handed: the version record of its
// GetFilterVersion, the per-connection context with its callbacks, the records of the
// notifications, the notification flags and the status codes a filter procedure answers with.
// Part of the service-worker plug-in interface (abi/ServiceWorker.h); every record keeps the
// layout its static_asserts fix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "abi/serviceworker/Win32Vocabulary.h"

// Length of the description buffer of HTTP_FILTER_VERSION, terminating NUL included.
inline constexpr std::size_t SF_MAX_FILTER_DESC_LEN = 257;

// The interface version the host offers (high word major, low word minor: 7.0).
inline constexpr DWORD HTTP_FILTER_REVISION = (7u << 16) | 0u;

// Notification flags: a filter (and a worker) puts those it wants into
// HTTP_FILTER_VERSION::dwFlags; the one being raised is the notification type. Raised in this
// order for a request: PREPROC_HEADERS, AUTH_COMPLETE, SEND_RESPONSE, SEND_RAW_DATA (once per
// block), END_OF_REQUEST; END_OF_NET_SESSION when the connection closes.
inline constexpr DWORD SF_NOTIFY_SEND_RESPONSE = 0x00000040;     // HTTP_FILTER_SEND_RESPONSE
inline constexpr DWORD SF_NOTIFY_END_OF_REQUEST = 0x00000080;    // no record (null)
inline constexpr DWORD SF_NOTIFY_END_OF_NET_SESSION = 0x00000100;  // no record (null)
inline constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x00000400;     // HTTP_FILTER_RAW_DATA
inline constexpr DWORD SF_NOTIFY_AUTHENTICATION = 0x00002000;    // never given to a worker
inline constexpr DWORD SF_NOTIFY_PREPROC_HEADERS = 0x00004000;   // HTTP_FILTER_PREPROC_HEADERS
inline constexpr DWORD SF_NOTIFY_AUTH_COMPLETE = 0x04000000;     // HTTP_FILTER_AUTH_COMPLETE_INFO
// Bits of dwFlags that are no notification: which connections the filter serves (neither bit
// set: both) and its priority among filters. The filter passes a worker's bits on unchanged.
inline constexpr DWORD SF_NOTIFY_SECURE_PORT = 0x00000001;
inline constexpr DWORD SF_NOTIFY_NONSECURE_PORT = 0x00000002;
inline constexpr DWORD SF_NOTIFY_ORDER_LOW = 0x00020000;
inline constexpr DWORD SF_NOTIFY_ORDER_MEDIUM = 0x00040000;
inline constexpr DWORD SF_NOTIFY_ORDER_HIGH = 0x00080000;

// What a filter procedure answers for a notification (SF_STATUS_TYPE).
inline constexpr DWORD SF_STATUS_REQ_FINISHED = 0x08000000;            // answered; close the connection
inline constexpr DWORD SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x08000001;  // answered; keep the connection
inline constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x08000002;   // go on: next filter, then the request
inline constexpr DWORD SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x08000003;  // no further filter for this notification
inline constexpr DWORD SF_STATUS_REQ_ERROR = 0x08000004;               // failed; the host answers 500
inline constexpr DWORD SF_STATUS_REQ_READ_NEXT = 0x08000005;           // read more raw request data

// Requests of HTTP_FILTER_CONTEXT::ServerSupportFunction that the system makes.
//   SF_REQ_SEND_RESPONSE_HEADER: data = the status text ("302 Object Moved"), ul1 = the header
//     text (char*: lines each ended by CR LF, or null), ul2 = 0. The host sends the response
//     head at once; the filter then answers the notification with SF_STATUS_REQ_FINISHED or
//     SF_STATUS_REQ_FINISHED_KEEP_CONN.
// An unknown request fails with ERROR_INVALID_PARAMETER.
inline constexpr DWORD SF_REQ_SEND_RESPONSE_HEADER = 0;

// What GetFilterVersion fills once at load. Given zeroed (the host sets dwServerFilterVersion
// for the filter; a worker gets it all zero).
struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;                   // HTTP_FILTER_REVISION, set by the host
  DWORD dwFilterVersion;                         // the filter's own version
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];   // NUL-terminated description
  DWORD dwFlags;                                 // the SF_NOTIFY_* bits wanted
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_VERSION> && std::is_trivial_v<HTTP_FILTER_VERSION>);
static_assert(offsetof(HTTP_FILTER_VERSION, dwServerFilterVersion) == 0);
static_assert(offsetof(HTTP_FILTER_VERSION, dwFilterVersion) == 4);
static_assert(offsetof(HTTP_FILTER_VERSION, lpszFilterDesc) == 8);
static_assert(offsetof(HTTP_FILTER_VERSION, dwFlags) == 268);
static_assert(sizeof(HTTP_FILTER_VERSION) == 272);

struct HTTP_FILTER_CONTEXT;

// Callbacks. Each returns TRUE on success; on failure FALSE with the thread's last error set.
// A buffer too small for a value: FALSE, ERROR_INSUFFICIENT_BUFFER and *size the length
// needed (NUL included).
extern "C" {
// The server variable `name` into `buffer`; *size the buffer's length in, the bytes written
// (NUL included) out. An unknown name: FALSE, ERROR_INVALID_INDEX.
using PFN_SF_GETSERVERVARIABLE = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size);
// Adds header lines (each ended by CR LF) to the response of this request.
using PFN_SF_ADDRESPONSEHEADERS = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* headers, DWORD reserved);
// Sends *bytes bytes to the client at once (not through the raw-data chain). `reserved` is 0.
using PFN_SF_WRITECLIENT = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes, DWORD reserved);
// Memory that lives until the connection closes; null when none is left. `reserved` is 0.
using PFN_SF_ALLOCMEM = void* (*)(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD reserved);
// One of the SF_REQ_* requests above.
using PFN_SF_SERVERSUPPORTFUNCTION = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, DWORD request, void* data,
                                              std::uintptr_t ul1, std::uintptr_t ul2);

// Header access of the header-bearing notifications. GetHeader: the header `name` (with its
// colon) into `buffer`, *size as for server variables; absent: FALSE, ERROR_INVALID_INDEX.
// SetHeader replaces every header of that name (a null or empty value removes it); AddHeader
// appends one. At SEND_RESPONSE they act on the response's headers, otherwise on the request's.
using PFN_SF_GETHEADER = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size);
using PFN_SF_SETHEADER = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, char* value);
using PFN_SF_ADDHEADER = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, char* value);
// The authenticated user's token into *token. It belongs to the host: never closed by a
// filter, valid until the request ends.
using PFN_SF_GETUSERTOKEN = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, HANDLE* token);
}

// Passed with every notification. One per connection: pFilterContext keeps the filter's own
// per-request state from one notification to the next (the host never reads it; it is null
// on a new connection). A worker never writes pFilterContext: it is the filter's.
struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;              // sizeof(HTTP_FILTER_CONTEXT)
  DWORD Revision;            // HTTP_FILTER_REVISION
  void* ServerContext;       // the host's; opaque
  DWORD ulReserved;
  BOOL fIsSecurePort;        // TRUE on a TLS connection
  void* pFilterContext;      // the filter's, see above
  PFN_SF_GETSERVERVARIABLE GetServerVariable;
  PFN_SF_ADDRESPONSEHEADERS AddResponseHeaders;
  PFN_SF_WRITECLIENT WriteClient;
  PFN_SF_ALLOCMEM AllocMem;
  PFN_SF_SERVERSUPPORTFUNCTION ServerSupportFunction;
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_CONTEXT> && std::is_trivial_v<HTTP_FILTER_CONTEXT>);
static_assert(offsetof(HTTP_FILTER_CONTEXT, cbSize) == 0);
static_assert(offsetof(HTTP_FILTER_CONTEXT, Revision) == 4);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ServerContext) == 8);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ulReserved) == 16);
static_assert(offsetof(HTTP_FILTER_CONTEXT, fIsSecurePort) == 20);
static_assert(offsetof(HTTP_FILTER_CONTEXT, pFilterContext) == 24);
static_assert(offsetof(HTTP_FILTER_CONTEXT, GetServerVariable) == 32);
static_assert(offsetof(HTTP_FILTER_CONTEXT, AddResponseHeaders) == 40);
static_assert(offsetof(HTTP_FILTER_CONTEXT, WriteClient) == 48);
static_assert(offsetof(HTTP_FILTER_CONTEXT, AllocMem) == 56);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ServerSupportFunction) == 64);
static_assert(sizeof(HTTP_FILTER_CONTEXT) == 72);

// SF_NOTIFY_PREPROC_HEADERS (request headers) and SF_NOTIFY_SEND_RESPONSE (response headers).
// GetHeader comes first: the filter reads headers through the first member of either record.
struct HTTP_FILTER_PREPROC_HEADERS {
  PFN_SF_GETHEADER GetHeader;
  PFN_SF_SETHEADER SetHeader;
  PFN_SF_ADDHEADER AddHeader;
  DWORD HttpStatus;  // SEND_RESPONSE: the response's status code; 0 at PREPROC_HEADERS
  DWORD dwReserved;
};
using HTTP_FILTER_SEND_RESPONSE = HTTP_FILTER_PREPROC_HEADERS;

static_assert(std::is_standard_layout_v<HTTP_FILTER_PREPROC_HEADERS> && std::is_trivial_v<HTTP_FILTER_PREPROC_HEADERS>);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, GetHeader) == 0);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, SetHeader) == 8);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, AddHeader) == 16);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, HttpStatus) == 24);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, dwReserved) == 28);
static_assert(sizeof(HTTP_FILTER_PREPROC_HEADERS) == 32);

// SF_NOTIFY_AUTH_COMPLETE: the user is known; the request headers can still be changed.
struct HTTP_FILTER_AUTH_COMPLETE_INFO {
  PFN_SF_GETHEADER GetHeader;
  PFN_SF_SETHEADER SetHeader;
  PFN_SF_ADDHEADER AddHeader;
  PFN_SF_GETUSERTOKEN GetUserToken;
  DWORD HttpStatus;  // 0; unused
  BOOL fResetAuth;   // unused by the system; the host ignores it
  DWORD dwReserved;
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_AUTH_COMPLETE_INFO> &&
              std::is_trivial_v<HTTP_FILTER_AUTH_COMPLETE_INFO>);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, GetHeader) == 0);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, SetHeader) == 8);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, AddHeader) == 16);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, GetUserToken) == 24);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, HttpStatus) == 32);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, fResetAuth) == 36);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, dwReserved) == 40);
static_assert(sizeof(HTTP_FILTER_AUTH_COMPLETE_INFO) == 48);

// SF_NOTIFY_SEND_RAW_DATA: one block of the response (head and body bytes as they go out).
// The filter may point pvInData at memory of its own (AllocMem, or its own buffer that lives
// until the request ends): the host sends cbInData bytes from wherever pvInData points when the
// notification returns. pvInData null with cbInData 0 withholds the block.
struct HTTP_FILTER_RAW_DATA {
  void* pvInData;
  DWORD cbInData;    // bytes of data at pvInData
  DWORD cbInBuffer;  // size of the buffer at pvInData (at least cbInData)
  DWORD dwReserved;
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_RAW_DATA> && std::is_trivial_v<HTTP_FILTER_RAW_DATA>);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, pvInData) == 0);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, cbInData) == 8);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, cbInBuffer) == 12);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, dwReserved) == 16);
static_assert(sizeof(HTTP_FILTER_RAW_DATA) == 24);

// The filter side of the web server's module interface: the records the host hands a filter
// ("Tervalis.so") at load and with every notification, the notification flags and the status
// codes a filter answers with. The host (host/isapi) fills these records; the filter reads them
// and calls back through their function pointers. Every record keeps the 64-bit layout its
// static_asserts fix; append nothing, reorder nothing: both sides are built separately.
//
// The records, flags and status codes themselves are in abi/ServiceWorker.h, since the
// filter's service workers see them too and compile against that header alone; this header
// adds what only the host and the filter use.
//
// Texts are NUL-terminated UTF-8. A header name passed to GetHeader, SetHeader or AddHeader
// carries its colon ("ZB_CRITERIA:"); the special names "url", "method" and "version" (without
// a colon) stand for the parts of the request line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "abi/ServiceWorker.h"
#include "platform/win32/Types.h"

// The name of a notification flag for log lines ("PREPROC_HEADERS"); "UNKNOWN" for another value.
constexpr const char* SfNotificationName(DWORD notification) {
  switch (notification) {
    case SF_NOTIFY_PREPROC_HEADERS: return "PREPROC_HEADERS";
    case SF_NOTIFY_AUTH_COMPLETE: return "AUTH_COMPLETE";
    case SF_NOTIFY_SEND_RESPONSE: return "SEND_RESPONSE";
    case SF_NOTIFY_SEND_RAW_DATA: return "SEND_RAW_DATA";
    case SF_NOTIFY_END_OF_REQUEST: return "END_OF_REQUEST";
    case SF_NOTIFY_END_OF_NET_SESSION: return "END_OF_NET_SESSION";
    default: return "UNKNOWN";
  }
}

// The filter's three exports, bound by the host with dlsym under these names.
extern "C" {
// Once at load; TRUE accepts the load (the filter's own always does).
using PFN_GETFILTERVERSION = BOOL (*)(HTTP_FILTER_VERSION* version);
// Once per notification the filter registered for, on the request's thread; `notification`
// points at the record named beside the SF_NOTIFY_* flag (null where none). An SF_STATUS_*
// value.
using PFN_HTTPFILTERPROC = DWORD (*)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* notification);
// Once at shut-down, after the last notification.
using PFN_TERMINATEFILTER = BOOL (*)(DWORD flags);
}

inline constexpr const char* kGetFilterVersionName = "GetFilterVersion";
inline constexpr const char* kHttpFilterProcName = "HttpFilterProc";
inline constexpr const char* kTerminateFilterName = "TerminateFilter";

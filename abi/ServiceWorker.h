// The service-worker plug-in interface: everything a service worker is compiled against, behind
// this one header. A worker includes this header and nothing else of this tree; it and the
// headers of abi/serviceworker/ it includes need only the C and C++ standard headers, so the
// two can be handed to the makers of workers as they stand (with the folder above abi/ on the
// include path):
//   abi/serviceworker/Win32Vocabulary.h  the Win32 aliases and the codes the callbacks answer
//   abi/serviceworker/FilterRecords.h    the web server's filter records, flags and statuses
//   abi/serviceworker/Containers.h       the text, list, counted handle and map members
//   abi/serviceworker/InstructionList.h  buffer instructions and their list
//   abi/serviceworker/WorkerRecords.h    a request's records, the worker statuses, the exports
//
// A worker library exports three functions under these exact, undecorated names:
//   extern "C" BOOL GetFilterVersion(HTTP_FILTER_VERSION* version);  // zeroed record; put the
//       SF_NOTIFY_* bits wanted into dwFlags; non-zero accepts
//   extern "C" DWORD HttpFilterProc(CDLLContext* context);  // an SF_STATUS_* value; the
//       worker sets context->m_dwStatus to one of the worker status codes before returning
//   extern "C" BOOL TerminateFilter(DWORD flags);  // once at shut-down
// A library lacking one of them is not loaded.
//
// Every record keeps the 64-bit, little-endian, naturally aligned layout fixed by the
// static_asserts at its definition: the filter and the workers are built separately, so append
// nothing, reorder nothing. These are the interface's own types, never standard-library
// containers (whose layouts differ between libraries and builds).
//
// Heaps. Text storage, list storage, map nodes, instruction-list nodes, use counts and policy
// objects live on the C runtime heap of the process (std::malloc / std::free), which the
// filter and every worker share: a worker that changes the length of a text or a list, or
// hands the filter storage to free, allocates from it. Objects (instructions, lists, records)
// are made with the C++ runtime's `new` and destroyed through `delete`. The replacement buffer
// of REPLACE_BUFFER is the worker's own; the filter takes it over only at SEND_RAW_DATA, and
// then frees it with `delete[]`, so such a buffer must come from `new char[]`.
//
// Threads. A request's records are used by one thread at a time (the thread running that
// request's notification); only the use counts are shared between holders.
#pragma once

#include "abi/serviceworker/Containers.h"
#include "abi/serviceworker/FilterRecords.h"
#include "abi/serviceworker/InstructionList.h"
#include "abi/serviceworker/Win32Vocabulary.h"
#include "abi/serviceworker/WorkerRecords.h"

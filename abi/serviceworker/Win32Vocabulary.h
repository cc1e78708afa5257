// The Win32 vocabulary a service worker and its records use: the same aliases as the filter's
// own, and the Win32 codes the filter's callbacks and the instruction list answer with. Part of
// the service-worker plug-in interface (abi/ServiceWorker.h).
#pragma once

#include <cstdint>

static_assert(sizeof(void*) == 8, "the service-worker records have the 64-bit layout");

using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using DWORD = std::uint32_t;
using HANDLE = void*;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// What the filter's callbacks and the instruction list answer: 0 success, or a Win32 code.
inline constexpr DWORD SW_RESULT_OK = 0;
inline constexpr DWORD SW_RESULT_INVALID_DATA = 13;       // invalid argument or instruction
inline constexpr DWORD SW_RESULT_OUT_OF_MEMORY = 14;
inline constexpr DWORD SW_RESULT_INSUFFICIENT_BUFFER = 122;

// The Win32 vocabulary the product code is written in: fixed-width integer types, BOOL,
// HRESULT and its tests, HANDLE. Global names, as the platform headers give them.
#pragma once

#include <cstdint>

using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LANGID = std::uint16_t;
using LCID = std::uint32_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t;  // UTF-16 code unit; never wchar_t, which is 32-bit here.
// Pointer-sized unsigned integers (completion keys, timer parameters).
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;

// An opaque kernel-object handle (see platform/win32/Handle.h).
using HANDLE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT MAKE_HRESULT(DWORD severity, DWORD facility, DWORD code) {
  return static_cast<HRESULT>((severity << 31) | (facility << 16) | (code & 0xFFFF));
}
constexpr DWORD HRESULT_FACILITY(HRESULT hr) { return (static_cast<DWORD>(hr) >> 16) & 0x1FFF; }
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFF; }

inline constexpr DWORD FACILITY_WIN32 = 7;
inline constexpr DWORD FACILITY_ITF = 4;

// A Win32 error as an HRESULT: 0 stays S_OK, anything else gets FACILITY_WIN32 and the error bit.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
  return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                        : static_cast<HRESULT>((err & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

// Event types of an event-log record.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

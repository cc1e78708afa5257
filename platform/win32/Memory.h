// Local memory blocks: what the system hands out for the caller to free with LocalFree
// (SIDs from ConvertStringSidToSidA, texts from ConvertSidToStringSidA, ...).
#pragma once

#include <cstddef>

#include "platform/win32/Types.h"

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A block of `bytes` bytes (zeroed with LMEM_ZEROINIT); null with ERROR_NOT_ENOUGH_MEMORY.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Frees a block from LocalAlloc; null is allowed. Returns null on success.
HLOCAL LocalFree(HLOCAL block);

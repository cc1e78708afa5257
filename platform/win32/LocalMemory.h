// LocalAlloc/LocalFree over the C heap: the blocks that SID conversions and other platform calls
// hand out for the caller to free with LocalFree.
#pragma once

#include <cstddef>

#include "platform/win32/Types.h"

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A block of `bytes` (at least one byte is allocated), zeroed with LMEM_ZEROINIT. Null with
// ERROR_NOT_ENOUGH_MEMORY when the heap refuses; ERROR_INVALID_PARAMETER for other flags.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Frees a block from LocalAlloc; null is accepted. Returns null (success), as on Windows.
HLOCAL LocalFree(HLOCAL block);

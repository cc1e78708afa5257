#pragma once

#include <cstdint>

namespace quodeck::test {

// A minute in FILETIME units (100 ns), for tests that move a fake clock or compare expiries.
inline constexpr std::uint64_t kFileTimeMinute = 600000000ull;

}  // namespace quodeck::test

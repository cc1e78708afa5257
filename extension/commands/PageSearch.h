// Case-insensitive search of a whole page, as ci_string::find and ReplaceAll find (letters
// match either case; every other byte only itself), with the same answers, but faster on a
// page: the standard search stops at every byte equal to the pattern's first letter (in prose
// "h" of "http://" is everywhere), while these jump with memchr from one place of the
// pattern's first byte that is no letter (":" of "http://") to the next, each an exact match,
// and compare only there.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/text/ci_string.h"

namespace quodeck::extension {

// The first place at or after `from` where `pattern` stands in `text` ignoring letter case;
// ci_string::npos when none. An empty pattern is found at `from` when `from` is not past the
// end.
std::size_t FindNoCase(const ci_string& text, ci_string_view pattern, std::size_t from = 0);

// Every place of `pattern` in `text`, left to right and not overlapping, replaced by
// `replacement`, as ReplaceAll does (common/TextHelpers.h): false for an empty text or
// pattern, true otherwise.
bool ReplaceAllNoCase(ci_string& text, ci_string_view pattern, ci_string_view replacement);

}  // namespace quodeck::extension

// Where the office suite's HTML export of a text document starts a new page. Part of
// quodeck-office-helper: the export writes a page break (an explicit one, or a paragraph's,
// table's or page style's break before or after) as an inline style on the element,
// "page-break-before: always" or "page-break-after: always", which the engine's sanitiser
// drops with every other style. The helper finds those here and hands the engine their byte
// offsets (HelperProtocol.h), a fact the engine splits the file at; no markup of the export
// is ever trusted for it.
//
// The export is the helper's own, but its text and attribute values come from a hostile
// document, so this reads any bytes: a tokenizer of tags only (comments, declarations and the
// contents of script, style, title and textarea skipped), no tree, no recursion.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quodeck::office {

// At most this many page starts of one document (more pages than any view shows).
inline constexpr std::size_t kMaxHtmlPageStarts = 10000;

// The offsets where a page starts: at the "<" of an element whose style breaks the page before
// it, and just after the end tag of one whose style breaks after it (its own name, nesting
// counted; an element never closed breaks nothing). Breaks inside a table (a cell's paragraph)
// are not pages of the document and are left out. Strictly increasing, each in (0, size).
std::vector<std::uint64_t> HtmlPageStarts(std::string_view html);

}  // namespace quodeck::office

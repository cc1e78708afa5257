// How the office helper's output becomes the handler's pages. The helper's output is treated
// as hostile as the document it came from: its texts are escaped, its HTML is read by the text
// engine's HTML reader (components/engines/text/HtmlReader.h), which keeps text and block
// structure only, and pictures reach the pages only as files this engine copied into the
// pages' folder under its own names (<stem>_pic<n>.png/.jpg/.gif), after their bytes were
// found to be a PNG, JPEG or GIF picture. No script, event attribute, style, frame, object or
// URL of the helper's output survives: a page links only to the engine's own files through
// the show-file URL (option 179), as the text engine's pages do.
//
// Pages are the text engine's (PageWriter.h): the first at the output path, page i beside it.
// Pages and pictures an earlier conversion left under the same names beyond the new ones are
// removed once the new pages are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/office/SheetModel.h"
#include "components/engines/text/Block.h"
#include "components/engines/text/TextConversion.h"

namespace quodeck::general {

// What the sanitiser kept of one HTML output.
struct SanitisedHtml {
  textengine::Blocks blocks;                   // Picture blocks name files of `files`
  std::vector<textengine::BesideFile> files;   // the pictures, under the engine's names
  // Indices into `blocks` where the document starts a new page: strictly increasing, each in
  // (0, blocks.size()).
  std::vector<std::size_t> pageStarts;
};

struct PictureLimits {
  std::size_t maxPictureBytes = std::size_t{16} << 20;  // a larger picture is left out
  std::size_t maxPictures = 500;                        // pictures after these are left out
};

// Reads `html` (any bytes) into blocks, its tables Table blocks within a sheet's limits
// (HtmlReader.h, SheetModel.h). A picture reference is kept only when it is a plain
// file name (after percent-decoding: no "/", "\", ":", NUL, control character, leading "." or
// "%") of a regular file (not a link) in `workFolder` whose bytes are a PNG, JPEG or GIF
// picture of at most maxPictureBytes; the same reference twice is the same file. Every other
// reference (a URL of any scheme, data:, a path) is dropped with its <img>. Kept pictures are
// named `pictureStem` + "_pic" + n + their extension, n from 1.
//
// `pageStarts` are the helper's page breaks, byte offsets into `html` (HelperProtocol.h): the
// bytes are split there and each part is decoded and read on its own, by the same rules, so a
// break is never markup the reader trusts; a list open at a break goes on in the next part
// with its numbers (the reader's HtmlListState). An offset that does not increase or lies outside
// (0, size) is ignored; a part that gives no block starts no page.
SanitisedHtml SanitiseHtml(std::string_view html, const std::string& workFolder, const std::string& pictureStem,
                           const PictureLimits& pictures = PictureLimits{},
                           const std::vector<std::uint64_t>& pageStarts = {});

// Type 1: one page text of the document per element of `texts` (UTF-8, cleaned here); each
// starts a page of its own (a long one continues on further pages); each line a paragraph.
// 30 when more pages than the limit are needed.
textengine::Outcome LayOutTexts(const textengine::PagePlace& place, const std::vector<std::string>& texts,
                                const textengine::EngineLimits& limits);

// Type 2 text documents: the exported HTML file `htmlFile` in `workFolder`, sanitised, cut into
// pages: each of the document's own pages (`pageStarts`, as SanitiseHtml reads them) starts a
// page, and a page longer than the page size continues on further pages. A table of the export
// is the engine's own table (SheetTables.h, a sheet's limits) where it stands among the text:
// its first rows on the page it starts on when they fit there, the rest on the pages after it
// with its header rows repeated, the text after it on its last page. 46 when the file cannot be
// read (missing, a link, too large).
textengine::Outcome LayOutHtml(const textengine::PagePlace& place, const std::string& workFolder,
                               const std::string& htmlFile, const textengine::EngineLimits& limits,
                               const std::vector<std::uint64_t>& pageStarts = {});

// Type 2 spreadsheets: each sheet starts a page, its cells a table (SheetTables.h), a long
// sheet continuing on further pages. 30 for more pages than the limit.
textengine::Outcome LayOutSheets(const textengine::PagePlace& place, const std::vector<office::Sheet>& sheets,
                                 const textengine::EngineLimits& limits);

// Type 2 presentations: one page per slide, its picture (a file of `pictures` in `workFolder`,
// kept as SanitiseHtml keeps pictures, else left out) above its text. 30 for more slides than
// the page limit.
textengine::Outcome LayOutSlides(const textengine::PagePlace& place, const std::string& workFolder,
                                 const std::vector<std::string>& pictures, const std::vector<std::string>& texts,
                                 const textengine::EngineLimits& limits);

}  // namespace quodeck::general

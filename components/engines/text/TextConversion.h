// The work of the text engine, without its component face (TextEngine.h): one conversion of a
// document into pages, one print of the pages back, each with the outcome a caller reports.
//
// Convert reads the source (a regular file, never through a link; no more than the size
// limit), decides its kind (DocumentKind.h), and writes the pages beside the output page
// (PageWriter.h): the further pages first, a picture's copy, and the first page last, each
// whole (written to a temporary file and renamed), so a first page that exists is complete.
// Pages a previous conversion left under the same names beyond the new last page are removed.
// On a failure every file this conversion wrote is removed again. With a fallback message
// (option 205) no source is read at all: the one page says the message.
//
// Print reads the pages back from the print folder (option 213): the first page of this
// engine's layout found there (by file name order, .htm and .html files) and the further pages
// it counts, each checked to be the page it should be. Their content sections are joined in
// order, a rule between pages; the head is the first page's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace quodeck::textengine {

struct EngineLimits {
  std::size_t maxInputBytes = std::size_t{32} << 20;  // a source above this is refused (too large)
  std::size_t pageBytes = std::size_t{64} << 10;      // text of one page, before escaping
  std::size_t maxPages = 500;                         // a document that needs more is refused
  std::size_t maxPrintBytes = std::size_t{64} << 20;  // all pages a print reads together
};

// The options the engine uses; everything else the handler sends is ignored.
struct ConversionOptions {
  std::string showFileUrl;                     // 179
  std::optional<std::string> fallbackMessage;  // 205: render the fallback page
  std::string fileName;                        // 206
  std::string background;                      // 207
  std::string printFolder;                     // 213
  std::int32_t sizeLimitKb = 0;                // 214: a smaller size limit when above 0
};

struct Outcome {
  HRESULT hr = S_OK;
  std::string description;  // what failed, for the user's error page (never a server path)
};

struct PrintOutcome : Outcome {
  std::string body;  // UTF-8
  std::string head;
};

// `source` and `output` are absolute paths (UTF-8).
Outcome ConvertDocument(const std::string& source, const std::string& output, const ConversionOptions& options,
                        const EngineLimits& limits);
PrintOutcome PrintDocument(const ConversionOptions& options, const EngineLimits& limits);

}  // namespace quodeck::textengine

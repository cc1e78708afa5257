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
#include <string_view>
#include <vector>

#include "abi/ErrorNumbers.h"
#include "components/engines/text/Block.h"
#include "components/engines/text/PageWriter.h"

#include "abi/EngineIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace quodeck::textengine {

// The product error numbers of the engine's failures (EngineErrorHresult); TextEngine.h says
// when each is given.
namespace text_error {
inline constexpr std::uint32_t kUnreadable = error_number::kUnreadable;
inline constexpr std::uint32_t kTooLarge = error_number::kTooLarge;
inline constexpr std::uint32_t kNotRecognised = error_number::kNotRecognised;
inline constexpr std::uint32_t kDamaged = error_number::kDamaged;
inline constexpr std::uint32_t kNothingToPrint = error_number::kNothingToPrint;
inline constexpr std::uint32_t kNotWritten = error_number::kNotWritten;
}  // namespace text_error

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
  std::string fallbackLink;                    // 230: the address the fallback page links to
  std::string fileName;                        // 206
  std::string background;                      // 207
  std::string printFolder;                     // 213
  std::int32_t sizeLimitKb = 0;                // 214: a smaller size limit when above 0
  // 183, 184, 190, 215, 216, 217 and the engine's number: the pages' place in the viewer's
  // window. An engine that renders the fallback page does so as the fallback engine (6).
  ViewerPlace viewer;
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
// Path pieces of the engines' absolute "/" paths. BaseName: the last part ("/" or "\\"
// separated); FolderOf: all before the last "/" ("/" for a file at the root, "" without a "/");
// Join: folder + "/" + name, without doubling a trailing "/".
std::string BaseName(const std::string& path);
std::string FolderOf(const std::string& path);
std::string Join(const std::string& folder, const std::string& name);

Outcome ConvertDocument(const std::string& source, const std::string& output, const ConversionOptions& options,
                        const EngineLimits& limits);
PrintOutcome PrintDocument(const ConversionOptions& options, const EngineLimits& limits);

// The steps of a conversion, for an engine that grows from this one and makes its blocks or
// pages itself. Failures carry the numbers of text_error.

// Returns once the unfinished mark of `folder` (kUnfinishedMarkName), if it has one, is on
// disk: the handler holds the mark while its flush runs beside the conversion, and no page or
// picture of a conversion may be written into a marked folder before that (a crash could
// otherwise keep torn pages without the mark that condemns them). An engine calls it before
// the first file it writes into the folder of its pages; a folder without a mark costs one
// failed open.
void AwaitFolderMark(const std::string& folder);

// The files of one conversion (pages, pictures), removed again when it is destroyed unless the
// conversion completed (Keep). Belongs to one conversion's thread.
class Written {
 public:
  Written() = default;
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  ~Written();
  // Writes `bytes` whole at `path` (a temporary file renamed over it; mode 0600). Pages can be
  // made again, so none is flushed: the handler flushes the folder before a restart may keep
  // it. The first write waits for the folder's mark (AwaitFolderMark). False, nothing
  // recorded, when the file could not be written.
  bool Write(const std::string& path, std::string_view bytes);
  // The conversion completed: its files stay.
  void Keep() { kept_ = true; }
  // The system error of the last Write that failed (ERROR_SUCCESS when none did).
  DWORD LastError() const { return error_; }

 private:
  std::vector<std::string> paths_;
  DWORD error_ = ERROR_SUCCESS;
  bool kept_ = false;
};

// The failure of pages or pictures that could not be stored: product error 48, a passing
// failure (IsPassingFailure): the server's disk refused them, not the document, and the next
// try may store them. `what` says what was not stored; a disk without room says so, for the
// page and the log alike.
Outcome NotStored(std::string what, DWORD error);

// Where and how one document's pages go.
struct PagePlace {
  std::string folder;        // the output page's folder (it exists)
  PageFrame frame;           // title = the document's name, names from the output page, the viewer's head
  std::string documentName;  // option 206's last part, else the source's
};
// Fills `place` from the output page path and the options; 48 when the folder does not exist.
Outcome PlacePages(const std::string& source, const std::string& output, const ConversionOptions& options,
                   PagePlace& place);

// The most bytes of a source that are read: the limit, or option 214's smaller one.
std::size_t SourceByteLimit(const ConversionOptions& options, const EngineLimits& limits);
// Reads the regular file at `path` (never through a link, never a FIFO) whole: 8 when it
// cannot be read, 30 when it holds more than `maxBytes`.
Outcome ReadSource(const std::string& path, std::size_t maxBytes, std::string& bytes);

// A file written beside the pages (a picture), under a name the engine chose.
struct BesideFile {
  std::string name;
  std::string bytes;
};
// Writes `pages` (page i+1 is pages[i]; at least one) and `files` into `place.folder`: the
// further pages first, then the files, the first page last, each whole; on a failure (48)
// every file written is removed again. Stale pages of an earlier conversion under the same
// names beyond the last are removed.
Outcome WritePages(const PagePlace& place, const std::vector<std::string>& pages, const std::vector<BesideFile>& files,
                   const EngineLimits& limits);
// Cuts `blocks` into pages (30 when more than the page limit are needed), renders and writes
// them with `files` as WritePages does.
Outcome WriteBlockPages(const PagePlace& place, const Blocks& blocks, const std::vector<BesideFile>& files,
                        const EngineLimits& limits);

}  // namespace quodeck::textengine

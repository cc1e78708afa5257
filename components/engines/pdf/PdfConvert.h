// One PDF conversion, as the PDF engine and the general engine both run it: the document is
// opened and read by quodeck-pdf-helper, a separate program started for this one conversion
// (in its own process group, with limits on memory, CPU time and file size, and a time limit),
// so a hostile or broken PDF can take down only that helper, never the caller. The helper draws
// the pages of type 2 several at once (as many as the processors and its memory allow); the
// pages come out the same, in page order. Only text and
// page pictures come back from the helper; no PDF action, script or link reaches a page.
//
// Pages land as the text engine's do (components/engines/text/PageWriter.h): the first page
// at `output`, page i beside it as <stem>_<i><ext>, each page one page of the PDF.
//   type 1: the page's text, escaped, in the text engine's page frame;
//   type 2: a PNG picture of the page (<stem>_p<i>.png beside the pages) with the page's words
//           laid over it as positioned, escaped text (so they can be selected and found).
// A failure leaves no page that looks complete (the first page is written last).
#pragma once

#include <chrono>
#include <string>

#include "abi/ErrorNumbers.h"
#include "components/engines/text/TextConversion.h"

namespace quodeck::pdfengine {

struct PdfJob {
  std::string source, output;        // absolute; pages go beside output like the text engine's
  int type = 1;                      // 1 text, 2 rich
  std::string password;              // empty: none given
  int firstPage = 0, lastPage = 0;   // 0: from the start / to the end (pages counted from 1)
  std::string showFileUrl, background, title;  // options 179, 207, and the pages' title
  textengine::ViewerPlace viewer;    // the pages' place in the viewer's window (PageWriter.h)
  std::string helperProgram;         // absolute path of quodeck-pdf-helper
  // The longest the conversion may go without producing a page; however it progresses, it is
  // ended at five times this (ProgressLimit.h).
  std::chrono::milliseconds timeLimit{60000};
};

// The product error numbers of a failed conversion (EngineErrorHresult), each with a
// description in words (never a server path):
//   8   the source cannot be read, or the helper program is missing
//   30  the document has more pages to convert than can be shown (500), or needs more memory
//       than the helper may use
//   46  the document is damaged or not a PDF
//   49  the helper failed: it broke a limit, answered nonsense, made no progress for the time
//       limit, or ran past five times it
//   100 the document is encrypted and no password, or a wrong one, was given
// and these as passing failures (PassingEngineErrorHresult: not the document's doing, the
// handler keeps nothing of them):
//   48  a page or picture could not be written
//   62  the helper could not be started, died or was killed, was ended by the server's stop,
//       failed on its own (a picture it could not store), or reached a time limit having used
//       less than half of the time that limit measured in processor time (it hung asleep, was
//       stopped, or found no processor free)
// A partial conversion (firstPage/lastPage) past the document's end is clamped to it; a first
// page past the end gives one page saying so. Never throws but for std::bad_alloc.
textengine::Outcome ConvertPdf(const PdfJob& job);

// The absolute path of quodeck-pdf-helper beside the shared object (or program) that holds
// this code, where the install tree puts it; empty when that module cannot be found. An engine
// runs the helper by this absolute path only, never through a search path.
std::string PdfHelperBesideThisModule();

namespace pdf_error {
inline constexpr unsigned kUnreadable = error_number::kUnreadable;
inline constexpr unsigned kTooLarge = error_number::kTooLarge;
inline constexpr unsigned kDamaged = error_number::kDamaged;
inline constexpr unsigned kNotWritten = error_number::kNotWritten;
inline constexpr unsigned kHelperFailed = error_number::kHelperFailed;
inline constexpr unsigned kPasswordRequired = error_number::kPasswordRequired;
inline constexpr unsigned kServerBusy = error_number::kServerBusy;  // passing failures only
}  // namespace pdf_error

}  // namespace quodeck::pdfengine

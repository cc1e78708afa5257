// The general engine (engine 0): the text engine's pages for office documents and PDFs too.
// It takes a document by one of three roads (DocumentRoad.h):
// - plain text, HTML and pictures: the text engine's own conversion (TextConversion.h);
// - word processing, spreadsheet and presentation documents: the calling thread's resident
//   office helper (components/engines/office/OfficeConverter.h), after a ZIP document's
//   directory passed its check (ZipDirectory.h); its output laid out by OfficeLayout.h;
// - PDF: the PDF engine's conversion (components/engines/pdf/PdfConvert.h) in text mode.
// It also draws the fallback page (option 205) as the text engine does.
//
// Registration: the class id below, in the shared object "QuodeckGeneral.so" (factory
// "QdCreateInstance"), named by setting 31 of engine 0. The office and PDF helper programs are
// found beside that shared object ("quodeck-office-helper", "quodeck-pdf-helper"). The class
// id's registry entry (HKEY_CLASSES_ROOT\CLSID\{id}) may hold the REG_DWORD
// "ConversionTimeLimit": the seconds one conversion may take (default 60), and the REG_DWORD
// "HelperMemoryShare": the percent of the machine's physical memory the office helpers may
// hold between them (default 50). Each office conversion reserves its helper's address-space
// cap (4 GiB) from that budget, under the user its thread impersonates, while the helper
// converts the document, and gives it back when the conversion ends; a conversion that finds
// no room within 15 s fails with 49 (a passing failure). A resident helper between documents holds none. The
// budget is shared by user (HelperBudget.h): a user who holds no reservation gets one at once
// even when the budget is full, as long as the total stays within twice the budget (or what is
// left there, down to half a cap, his helper then held to that; OfficeConverter.h), and when
// room frees the waiting user who holds the fewest goes first.
//
// Each conversion thread gets its own office helper, started at its first office document,
// with its own profile under <root>/var/engines/office/<slot> and its own work folder under
// <root>/var/engines/work/<slot> (a slot number per living conversion thread), and stopped
// when the thread ends. The object also answers IEngineWarmUp (abi/IEngineWarmUp.h), which the
// extension calls at its start: one helper is then started in the background, and the first
// thread that needs one takes it instead of starting its own (OfficeRoad.h, WarmOfficeHelper).
//
// Options read (abi/EngineOptions.h): those of the text engine (TextEngineObject.h), and 178
// the conversion type (VT_I4: 2 rich, else text), 203 the document password (VT_BSTR); from
// the option bundle, 227 (partial conversion of word processing documents on when not 0) and
// 228 (the number of pages then converted).
//
// Failures carry these product error numbers (EngineErrorHresult; general_error in
// GeneralConversion.h), with a description:
//   8   the source cannot be read; a PDF needs its password (the handler asks for it)
//   30  the source is over the size limit, its archive over a limit or of a refused kind
//       (ZIP64, split, encrypted entries), or it needs more pages than the page limit
//   45  binary and of no kind any road knows
//   46  damaged (a broken archive, a document the helper cannot read)
//   48  a page or picture could not be written
//   49  the helper failed: it ran past the time limit, or broke a limit
//   50  no converter for this kind of document (no helper installed, no install root)
//   100 the office document needs its password (option 203), or the one given is wrong
// and these as passing failures (PassingEngineErrorHresult: not the document's doing):
//   49  the helpers' memory budget had no room for the conversion ("The server has no memory
//       to spare for this conversion now; try again later.")
//   35  the office helper's output found no room on the device
//   48  a page or picture could not be written (the text engine's pages)
//   62  the office helper could not start, died or was killed, was ended for another user's
//       view or by the server's stop, or reached the time limit having used less than half of
//       it in processor time (it hung asleep, was stopped, or found no free processor)
// A PDF's failures are the PDF conversion's (PdfConvert.h).
#pragma once

#include <cstdint>

#include "abi/IConversionEngine.h"
#include "components/engines/general/GeneralConversion.h"

namespace quodeck::general {

inline constexpr char kGeneralEngineClassId[] = "{8E3B6D14-0F52-4C97-A1E8-3D5C7B92F046}";
inline constexpr char kGeneralEngineLibrary[] = "QuodeckGeneral.so";
inline constexpr char kOfficeHelperProgram[] = "quodeck-office-helper";
inline constexpr char kPdfHelperProgram[] = "quodeck-pdf-helper";

// A new engine object with one reference, or null when out of memory.
IConversionEngine* CreateGeneralEngine(const textengine::EngineLimits& limits = textengine::EngineLimits{});

}  // namespace quodeck::general

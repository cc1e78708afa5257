// The work behind ConvertPdf (PdfConvert.h) and the engine's scan, with the hooks the tests
// need to break the helper on purpose. Production code calls ConvertPdf and ScanPdf with no
// hooks; the helper honours its test arguments only when these hooks ask for them.
#pragma once

#include <functional>
#include <string>

#include "components/engines/pdf/PdfConvert.h"

namespace quodeck::pdfengine {

struct HelperHooks {
  bool hang = false;               // the helper reads the request and never answers
  bool dieAfterFirstPage = false;  // the helper exits at once after the first page's answer
  // Called with the helper's process id once the request is sent (the helper is at work).
  std::function<void(int pid)> onRequestSent;
};

textengine::Outcome ConvertPdfWithHooks(const PdfJob& job, const HelperHooks& hooks);

// What the scan found: the document's page count and how many of the pages looked at (the
// first 500) hold no text at all (scanned pictures).
struct ScanOutcome {
  textengine::Outcome outcome;
  int pageCount = 0;
  int textlessPages = 0;
};
// Reads `job.source` (with `job.password`) through the helper without writing any page; the
// failures are ConvertPdf's (without 48).
ScanOutcome ScanPdf(const PdfJob& job, const HelperHooks& hooks = HelperHooks{});

// The result text of a scan as the browser receives it (the handler passes it on unchanged):
//   <DATA>CRLF<ERROR>hr</ERROR>CRLF<MESSAGE>text</MESSAGE>CRLF<SCANNED>0|1</SCANNED>
//   CRLF<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>CRLF</DATA>
// ERROR is the HRESULT in signed decimal (0 for a successful scan), MESSAGE the escaped
// description or a summary of the pages, SCANNED 1 when a page holds no text at all.
// COMMENTS_AND_STICKY is 2: annotations are not examined (nothing of them is ever shown).
std::string ScanResultText(const ScanOutcome& scan);

}  // namespace quodeck::pdfengine

// The work behind ConvertPdf (PdfConvert.h) and the engine's scan, with the hooks the tests
// need to break the helper on purpose. Production code calls ConvertPdf and ScanPdf with no
// hooks; the helper honours its test arguments only when these hooks ask for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "components/engines/pdf/PdfConvert.h"

namespace quodeck::pdfengine {

struct HelperHooks {
  bool hang = false;                 // the helper reads the request and never answers
  bool spin = false;                 // ... nor answers, busy on every processor it gets
  bool dieAfterFirstPage = false;    // the helper exits at once after the first page's answer
  bool stallAfterFirstPage = false;  // the helper answers the first page, then never again
  int workers = 0;                   // the helper's page workers; 0: as the engine chooses
  // The clock the time limit is counted on (ProgressLimit.h); empty: the steady clock. The
  // waits for the helper still pass on the steady clock, each as long as the limit leaves by
  // this clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called with the helper's process id once the request is sent (the helper is at work).
  std::function<void(int pid)> onRequestSent;
};

textengine::Outcome ConvertPdfWithHooks(const PdfJob& job, const HelperHooks& hooks);

// How many pages one helper draws at once (type 2): one per processor (at least one), at most 8, and
// no more than half of the helper's address space `addressSpaceBytes` holds, each worker
// counted with its own copy of a document of `sourceBytes`.
int HelperWorkers(unsigned processors, std::uint64_t sourceBytes, std::uint64_t addressSpaceBytes);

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

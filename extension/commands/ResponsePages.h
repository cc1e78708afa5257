// The extension's own error answers: the localised error page of an error number
// (ReturnResponse) and the general page for an error without a localised text
// (GenerateResponse). Both answer "200 OK" with the product's header block; the browser shows the
// page, the viewer window reads the error from it.
//
//   error page line    "<text> (<error> - 0x<sub-error in lower-case hex>)"
//   general page line  "<framework text><system text of the sub-error> (<error>- 0x<sub-error>)"
//
// Error 42 answers the fixed page that closes the viewer window instead. A language code of
// exactly "ar" or "he" (any case) wraps the line in a right-to-left element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "abi/RequestInfo.h"

namespace quodeck::extension {

// Sends the error page of `error` in `language` (a resource code such as "en"; unknown codes
// fall back to English) with `subError`, through the control block of `request` (nothing is sent
// without one). The page text comes from the request's settings object (its error table and
// resource library; English when the language has no text); without a text the general page is
// sent. The query string is traced with its secrets masked. Returns TRUE.
BOOL ReturnResponse(RequestInfo* request, std::int32_t error, const char* language, std::int32_t subError);

// The general page of `error` with `subError`: "Content-Length" line, header block and body, in
// `response`. False only when no memory was left for it.
bool GenerateResponse(std::int32_t error, std::string& response, std::int32_t subError);

// "Content-Length: <length of body>\r\n", the product's header block (its no-cache lines, then
// "Content-Type: text/html; charset=utf-8" and an empty line) and `body`: what a page is sent as.
std::string PageAnswer(std::string_view body);

// Sends `answer` as the response header with "200 OK" through the request's server context
// (which lets one header out per request), without tracing it: a page may carry a session key.
// Non-zero when sent; 0 (the last error set) without a server context or when the send fails.
BOOL SendPageAnswer(RequestInfo* request, const std::string& answer);

// The product's header block of every HTML answer (275 bytes): "X-ZBProduct: QD_ISAPI", the
// no-cache lines, "Content-Type: text/html; charset=utf-8" and the empty line that ends the
// headers.
std::string_view ProductHeaderBlock();

// The no-cache lines of that block alone ("Pragma: no-cache" to "Cache-control: s-maxage=0",
// each ending with CR LF; 210 bytes): for answers that write their own length and content type.
std::string_view NoCacheHeaderLines();

// The answer text of error 42: the header block and the page that closes the window, without a
// Content-Length line.
const char* WindowClosingAnswer();

}  // namespace quodeck::extension

// The key of a page's finished answer in the memory of show answers (ShowAnswerCache): every
// input that the answer's status line, headers and post-processing (CheckFile) depend on, so
// that two requests with one key get byte-identical answers from one version of the file.
//
// The inputs, each written as its length and its bytes (no two lists of inputs give one key):
//   - who and what: the user the access check was made for (logon name and SID) and the file's
//     resolved path;
//   - the head: the status line, the content type and whether the no-cache block is sent;
//   - the request: every parameter of its URL (CommonInfo's sorted map), the server values
//     CheckURLs reads (SERVER_NAME, SERVER_PORT, HTTPS, HTTP_Front-End-HTTPS), the trusted
//     proxy URI, whether the browser counts as Internet Explorer, the language of the texts,
//     and the settings set and engine of the conversion;
//   - the settings the post-processing reads for them: SSL offloading, the print rules (print
//     allowed, print alert) and the PDF engine's partial-conversion amount.
// The text the no-print block loads depends only on the language (the resource module is loaded
// once with the extension).
//
// Whoever changes what CheckFile reads changes this list with it (ShowAnswerKeyTest holds both
// to one table of inputs).
#pragma once

#include <string>
#include <string_view>

#include "extension/commands/CommonInfo.h"

namespace quodeck::extension {

std::string ShowAnswerKey(CommonInfo& info, std::string_view resolvedPath, std::string_view statusLine,
                          std::string_view contentType, bool noCache);

}  // namespace quodeck::extension

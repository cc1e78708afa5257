// Post-processing of a converted HTML page just before the show command sends it: converted
// pages are stored once and served to many requests, so what depends on the request (the
// browser's scheme, host and port, the OWA build and theme, the mailbox, the item and
// attachment ids, the password proof, the print rules, the page a frameset opens) is written
// into the stored page here, in the response buffer, never on disk.
//
// Every request-derived value is escaped for where it lands: as a script string inside script
// variables, percent-encoded inside rewritten link queries. Of the response headers only the
// Content-Length line changes.
//
// One request thread, over that request's own buffer.
#pragma once

#include <cstddef>
#include <string>

#include "extension/pipeline/CommonInfo.h"

namespace quodeck::extension {

// `response` holds a whole response: status line and headers, the blank line, then the page
// from `bodyOffset` on (the page ends at the first zero byte or at the end of the string).
// Rewrites the page for `info`'s request and sets the Content-Length value to the new page
// length. True when the response is ready to send (changed or not); false on an allocation
// failure or an exception, with `response` unchanged, so the caller sends its error page.
bool CheckFile(CommonInfo& info, std::string& response, std::size_t bodyOffset);

}  // namespace quodeck::extension

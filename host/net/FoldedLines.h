// Finds a folded line (obs-fold, RFC 9112 section 5.2: a header line that starts with a blank or
// a tab and so continues the line above) in a request head while its bytes arrive, before the
// HTTP parser sees them. Beast accepts such a fold and joins it to the header above with a blank,
// silently: a header name split by a fold, or a value a fold moved, would then reach the filters,
// the extensions and the logs as something the client never wrote on one line. The server answers
// a folded head 400 instead (HttpServer.h); no current client folds.
//
// What counts: after the request line, every line that begins with SP or HTAB, up to the empty
// line that ends the head (a blank-only line just before it too). A line ends at its LF, with or
// without a CR before it: a bare LF ends a line here as well, so a parser that reads one as a line
// end never sees a fold this check passed. The request line itself is never judged; a head the
// parser refuses for another reason is its business.
#pragma once

#include <string_view>

namespace host::net {

class FoldedLineCheck {
 public:
  enum class Verdict {
    Reading,    // no fold so far, the head has not ended yet
    Folded,     // a header line starts with a blank or a tab
    HeadEnded,  // the empty line that ends the head has begun: no line of it was folded
  };

  // Takes the head's next bytes (the first call its first bytes; the pieces in order, split
  // anywhere). Once the verdict is Folded or HeadEnded it stays, and later bytes are not read:
  // what follows the head (a body) is no header line.
  Verdict Take(std::string_view bytes);

  Verdict Now() const { return verdict_; }

 private:
  Verdict verdict_ = Verdict::Reading;
  bool atLineStart_ = false;  // the last byte taken ended a line (the request line or a header)
};

}  // namespace host::net

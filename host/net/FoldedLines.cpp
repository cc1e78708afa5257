/*
 * Scans a request head one byte at a time, carrying its verdict and line position from call to
 * call.
 */
#include "host/net/FoldedLines.h"

namespace host::net {

FoldedLineCheck::Verdict FoldedLineCheck::Take(std::string_view bytes) {
  for (const char c : bytes) {
    if (verdict_ != Verdict::Reading) break;
    if (atLineStart_) {
      atLineStart_ = false;
      if (c == ' ' || c == '\t') {
        verdict_ = Verdict::Folded;
      } else if (c == '\r' || c == '\n') {
        verdict_ = Verdict::HeadEnded;
      }
      if (verdict_ != Verdict::Reading) break;
    }
    // Set after the check above, so the byte following this LF is judged, even when it opens the
    // next call.
    if (c == '\n') atLineStart_ = true;
  }
  return verdict_;
}

}  // namespace host::net

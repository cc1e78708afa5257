#include "filter/pipeline/PageParsing.h"

#include <cstring>

#include "common/Log.h"
#include "platform/text/ci_string.h"

namespace tervalis {

namespace {

using quodeck::EqualsNoCase;

bool IsLetter(unsigned char c) {
  const unsigned char lower = ci_char_traits::Lower(static_cast<char>(c));
  return lower >= 'a' && lower <= 'z';
}

// The bytes from `from` up to `bottom` (a zero-length or inverted range gives 0).
unsigned Span(const char* from, const char* bottom) {
  return from != nullptr && bottom > from ? static_cast<unsigned>(bottom - from) : 0;
}

// About how many of a thousand bytes of a web page are this byte, a letter counting both its
// cases: the search runs memchr for the rarest byte of its text. A letter costs two memchr
// runs (one per case), so it is counted a little more often than it turns up.
int Frequency(unsigned char c) {
  constexpr int kLetterRun = 10;
  switch (c) {
    case '!': return 1;
    case '-': return 5;
    case '\r': return 15;
    case '/': return 25;
    case '<':
    case '>': return 40;
    case ' ': return 100;
    default: break;
  }
  if (!IsLetter(c)) return 10;
  switch (ci_char_traits::Upper(static_cast<char>(c))) {
    case 'E': return 60 + kLetterRun;
    case 'T': return 50 + kLetterRun;
    case 'A': case 'O': case 'I': return 45 + kLetterRun;
    case 'N': case 'S': case 'R': return 40 + kLetterRun;
    case 'H': case 'L': return 30 + kLetterRun;
    case 'D': case 'C': return 25 + kLetterRun;
    case 'U': case 'M': return 20 + kLetterRun;
    case 'F': case 'P': return 15 + kLetterRun;
    case 'G': case 'W': case 'Y': return 12 + kLetterRun;
    case 'B': return 10 + kLetterRun;
    case 'V': return 7 + kLetterRun;
    case 'K': return 5 + kLetterRun;
    default: return 2 + kLetterRun;
  }
}

// The letter `key` in either case, found run by run with memchr: one run per case, each picking
// up where its last find was passed.
class EitherCase {
 public:
  EitherCase(unsigned char key, const char* stop)
      : lowerKey_(ci_char_traits::Lower(static_cast<char>(key))),
        upperKey_(ci_char_traits::Upper(static_cast<char>(key))),
        stop_(stop) {}

  // The first one in [p, stop], or null.
  const char* Next(const char* p) {
    Advance(p, lowerKey_, lower_, lowerDone_);
    Advance(p, upperKey_, upper_, upperDone_);
    if (lower_ == nullptr) return upper_;
    if (upper_ == nullptr) return lower_;
    return lower_ < upper_ ? lower_ : upper_;
  }

 private:
  void Advance(const char* p, unsigned char c, const char*& found, bool& done) const {
    if (done || (found != nullptr && found >= p)) return;
    found = p <= stop_ ? static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(stop_ - p) + 1)) : nullptr;
    done = found == nullptr;
  }

  unsigned char lowerKey_;
  unsigned char upperKey_;
  const char* stop_;
  const char* lower_ = nullptr;
  const char* upper_ = nullptr;
  bool lowerDone_ = false;
  bool upperDone_ = false;
};

// The first match of `text` lying entirely in [from, end), which holds no zero byte. Candidates
// come from memchr for the text's rarest byte (the "!" of "<!-- OwaPage ", the "B" of
// "</BODY>"), so a page full of "<" and "/" is not stepped through tag by tag.
char* SearchFolded(const char* from, const char* end, const char* text) {
  const std::size_t n = std::strlen(text);
  if (from == nullptr || end < from || static_cast<std::size_t>(end - from) < n) return nullptr;
  if (n == 0) return const_cast<char*>(from);
  std::size_t anchor = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (Frequency(static_cast<unsigned char>(text[i])) < Frequency(static_cast<unsigned char>(text[anchor]))) anchor = i;
  }
  const char* const last = end - n;  // the last position a match may start at
  const char* const stop = last + anchor;  // the last place the anchor byte may be
  const unsigned char key = static_cast<unsigned char>(text[anchor]);
  if (IsLetter(key)) {
    EitherCase candidates(key, stop);
    for (const char* p = from + anchor;;) {
      const char* at = candidates.Next(p);
      if (at == nullptr) return nullptr;
      if (EqualsNoCase({at - anchor, n}, {text, n})) return const_cast<char*>(at - anchor);
      p = at + 1;
    }
  }
  for (const char* p = from + anchor; p <= stop;) {
    p = static_cast<const char*>(std::memchr(p, key, static_cast<std::size_t>(stop - p) + 1));
    if (p == nullptr) return nullptr;
    if (EqualsNoCase({p - anchor, n}, {text, n})) return const_cast<char*>(p - anchor);
    ++p;
  }
  return nullptr;
}

// The parser's one search: from `from` towards the bottom of the buffer, stopping at the first
// zero byte after `from` (`zero` is the first one after the top, or the bottom).
char* Find(const char* from, const char* text, const char* bottom, const char* zero) {
  if (from == nullptr || from > bottom) return nullptr;
  const char* end = zero;
  if (from > zero) {
    end = static_cast<const char*>(std::memchr(from, 0, static_cast<std::size_t>(bottom - from)));
    if (end == nullptr) end = bottom;
  }
  return SearchFolded(from, end, text);
}

void Clear(CCommonPointers& p) {
  p.m_pszTop = p.m_pszBottom = p.m_pszHeadersBegin = p.m_pszHeadersEnd = nullptr;
  p.m_dwHeadersLength = 0;
  p.m_pszContentLengthHeaderBegin = p.m_pszContentLengthHeaderEnd = nullptr;
  p.m_dwContentLengthHeader = 0;
  p.m_pszMetaTagsBegin = p.m_pszMetaTagsEnd = nullptr;
  p.m_dwMetaTagsLength = 0;
  p.m_pszCommentBegin = p.m_pszCommentEnd = nullptr;
  p.m_dwCommentLength = 0;
  p.m_pszHTMLBegin = p.m_pszHeadBegin = p.m_pszHeadEnd = nullptr;
  p.m_dwHeadLength = 0;
  p.m_pszBodyBegin = p.m_pszBodyOnLoad = p.m_pszBodyEnd = nullptr;
  p.m_dwBodyLength = 0;
  p.m_pszScriptInsertionPoint1 = p.m_pszScriptInsertionPoint2 = nullptr;
}

void TraceMembers(const CCommonPointers& p) {
  LogPrint(
      "GetCommonPointers m_pszTop: %p m_pszBottom: %p m_pszHeadersBegin: %p m_pszHeadersEnd: %p "
      "m_dwHeadersLength: %u m_pszContentLengthHeaderBegin: %p m_pszContentLengthHeaderEnd: %p "
      "m_dwContentLengthHeader: %u m_pszMetaTagsBegin: %p m_pszMetaTagsEnd: %p m_dwMetaTagsLength: %u "
      "m_pszCommentBegin: %p m_pszCommentEnd: %p m_dwCommentLength: %u m_pszHTMLBegin: %p m_pszHeadBegin: %p "
      "m_pszHeadEnd: %p m_dwHeadLength: %u m_pszBodyBegin: %p m_pszBodyOnLoad: %p m_pszBodyEnd: %p "
      "m_dwBodyLength: %u m_pszScriptInsertionPoint1: %p m_pszScriptInsertionPoint2: %p",
      static_cast<void*>(p.m_pszTop), static_cast<void*>(p.m_pszBottom), static_cast<void*>(p.m_pszHeadersBegin),
      static_cast<void*>(p.m_pszHeadersEnd), p.m_dwHeadersLength, static_cast<void*>(p.m_pszContentLengthHeaderBegin),
      static_cast<void*>(p.m_pszContentLengthHeaderEnd), p.m_dwContentLengthHeader,
      static_cast<void*>(p.m_pszMetaTagsBegin), static_cast<void*>(p.m_pszMetaTagsEnd), p.m_dwMetaTagsLength,
      static_cast<void*>(p.m_pszCommentBegin), static_cast<void*>(p.m_pszCommentEnd), p.m_dwCommentLength,
      static_cast<void*>(p.m_pszHTMLBegin), static_cast<void*>(p.m_pszHeadBegin), static_cast<void*>(p.m_pszHeadEnd),
      p.m_dwHeadLength, static_cast<void*>(p.m_pszBodyBegin), static_cast<void*>(p.m_pszBodyOnLoad),
      static_cast<void*>(p.m_pszBodyEnd), p.m_dwBodyLength, static_cast<void*>(p.m_pszScriptInsertionPoint1),
      static_cast<void*>(p.m_pszScriptInsertionPoint2));
}

// The landmarks from step to step; the caller traces the outcome.
bool Parse(CCommonPointers& p, char* buffer, unsigned length, bool& html) {
  char* const top = buffer;
  char* const bottom = buffer + length;
  p.m_pszTop = top;
  p.m_pszBottom = bottom;
  p.m_pszHeadersBegin = top;
  const char* zero = static_cast<const char*>(std::memchr(top, 0, length));
  if (zero == nullptr) zero = bottom;
  const auto Find = [&](const char* from, const char* text) { return tervalis::Find(from, text, bottom, zero); };

  // 1. The header lines start after the status line and its line breaks.
  if (length > 4 && EqualsNoCase({top, 4}, "HTTP")) {
    char* at = static_cast<char*>(std::memchr(top, '\r', length));
    if (at == nullptr) at = bottom;
    while (at < bottom && (*at == '\r' || *at == '\n')) ++at;
    p.m_pszHeadersBegin = at;
  }

  // 2. The end of the headers.
  char* end = Find(top, "\r\n\r\n");
  if (end != nullptr) {
    p.m_pszHeadersEnd = end + 4;
    if (p.m_pszHeadersEnd > bottom || top > p.m_pszHeadersEnd) {
      p.m_pszHeadersBegin = p.m_pszHeadersEnd = nullptr;
      p.m_dwHeadersLength = 0;
      LogPrint("GetCommonPointers - Headers out of boundary m_pszHeadersEnd > m_pszBottom || m_pszTop > m_pszHeadersEnd");
    } else {
      // A status line followed by nothing but line breaks puts the first header line past
      // the blank line: the headers are then empty.
      if (p.m_pszHeadersBegin > p.m_pszHeadersEnd) p.m_pszHeadersBegin = p.m_pszHeadersEnd;
      p.m_dwHeadersLength = static_cast<DWORD>(p.m_pszHeadersEnd - p.m_pszHeadersBegin);
      // A page with an HTML tag ends up with no meta landmarks whatever this finds (step 7),
      // so the search of the whole page is made only where its answer stays or is traced.
      if (LogPrintOn() || Find(p.m_pszHeadersEnd, "<HTML") == nullptr) {
        p.m_pszMetaTagsBegin = Find(p.m_pszHeadersEnd, "<META");
      }
    }
  } else {
    p.m_pszHeadersBegin = nullptr;
    p.m_dwHeadersLength = 0;
    p.m_pszMetaTagsBegin = Find(top, "<META");
    LogPrint(
        "GetCommonPointers - No End of Headers found (\"\\r\\n\\r\\n\") m_pszHeadersEnd == NULL - Buffer length %d Top "
        "%p, bottom %p",
        static_cast<int>(length), static_cast<void*>(top), static_cast<void*>(bottom));
  }
  if (p.m_pszMetaTagsBegin != nullptr && (p.m_pszMetaTagsBegin < top || p.m_pszMetaTagsBegin >= bottom)) {
    p.m_pszMetaTagsBegin = nullptr;
    LogPrint("GetCommonPointers - Meta out of boundary ");
  }

  // 3. The Content-Length header line, with its line break.
  if (p.m_pszHeadersBegin != nullptr) {
    char* begin = FindHeaderLine(p.m_pszHeadersBegin, p.m_pszHeadersBegin + p.m_dwHeadersLength, "Content-Length");
    if (begin != nullptr) {
      char* lineEnd = Find(begin, "\r\n");
      if (lineEnd != nullptr) {
        p.m_pszContentLengthHeaderBegin = begin;
        p.m_pszContentLengthHeaderEnd = lineEnd + 2;
        p.m_dwContentLengthHeader = static_cast<DWORD>(p.m_pszContentLengthHeaderEnd - begin);
      }
    }
  }

  // 4, 5. Headers that end inside the buffer; nothing after them is a page without HTML.
  if (p.m_pszHeadersEnd == nullptr || p.m_pszHeadersEnd > bottom || p.m_pszHeadersEnd <= top) {
    LogPrint("GetCommonPointer found a wrong end header");
    return false;
  }
  if (p.m_pszHeadersEnd == bottom) {
    LogPrint("GetCommonPointer found response caints headers ONLY no HTML");
    return true;
  }

  // 6. The HTML tag.
  p.m_pszHTMLBegin = Find(p.m_pszHeadersEnd, "<HTML");
  if (p.m_pszHTMLBegin == nullptr || p.m_pszHTMLBegin <= top || p.m_pszHTMLBegin >= bottom) {
    p.m_pszHTMLBegin = nullptr;
    LogPrint(
        "GetCommonPointer didn't pass m_pszHTMLBegin != NULL && m_pszHTMLBegin > m_pszTop && m_pszHTMLBegin < "
        "m_pszBottom");
    return false;
  }
  html = true;

  // 7. Meta tags: the last "<META" at or before the HTML tag, searched backwards down to the
  // end of the headers, never lies after the HTML tag, so the fields are cleared for every page
  // that has one.
  if (p.m_pszMetaTagsBegin != nullptr) {
    char* found = nullptr;
    for (char* at = p.m_pszHTMLBegin; at >= p.m_pszHeadersEnd; --at) {
      if (*at == '\0') break;
      if (Span(at, bottom) >= 5 && FindInBufferN(at, "<META", 5) == at) {
        found = at;
        break;
      }
    }
    p.m_pszMetaTagsEnd = found;
    if (found != nullptr && found > p.m_pszHTMLBegin && found < bottom) {
      char* close = Find(found, ">");
      if (close != nullptr) {
        p.m_pszMetaTagsEnd = close;
        p.m_dwMetaTagsLength = static_cast<DWORD>(close - p.m_pszMetaTagsBegin);
      } else {
        p.m_pszMetaTagsBegin = nullptr;
        p.m_dwMetaTagsLength = 0;
        LogPrint("GetCommonPointer found invalid end of <META, Meta is ignored");
      }
    } else {
      LogPrint("GetCommonPointer didn't find <META");
      p.m_pszMetaTagsBegin = p.m_pszMetaTagsEnd = nullptr;
      p.m_dwMetaTagsLength = 0;
    }
  }

  // 8. The webmail page comment.
  p.m_pszCommentBegin = Find(p.m_pszHeadersEnd, "<!-- OwaPage ");
  if (p.m_pszCommentBegin != nullptr) {
    char* close = Find(p.m_pszCommentBegin, ">");
    if (close == nullptr) {
      p.m_pszCommentBegin = nullptr;
      p.m_dwCommentLength = 0;
      LogPrint("GetCommonPointer didn't find end of comment <!-- OwaPage");
    } else if (close < bottom) {
      p.m_pszCommentEnd = close + 1;
      p.m_dwCommentLength = static_cast<DWORD>(p.m_pszCommentEnd - p.m_pszCommentBegin);
    } else {
      LogPrint("GetCommonPointer found invalid end of <!-- OwaPage, page is ignored");
      p.m_pszCommentBegin = p.m_pszCommentEnd = nullptr;
      p.m_dwCommentLength = 0;
    }
  }

  // 9. The head; its end tag is the first script insertion point.
  p.m_pszHeadBegin = Find(p.m_pszHTMLBegin, "<HEAD");
  if (p.m_pszHeadBegin == nullptr) {
    LogPrint("GetCommonPointer didn't find <HEAD");
  } else {
    p.m_pszHeadEnd = Find(p.m_pszHeadBegin, "</HEAD>");
    if (p.m_pszHeadEnd != nullptr) {
      p.m_pszScriptInsertionPoint1 = p.m_pszHeadEnd;
      p.m_dwHeadLength = static_cast<DWORD>(p.m_pszHeadEnd - p.m_pszHeadBegin);
    } else {
      p.m_pszHeadBegin = nullptr;
      p.m_dwHeadLength = 0;
    }
  }

  // 10. The body, after the head; its start tag is the second insertion point.
  if (p.m_pszHeadEnd == nullptr) {
    LogPrint("GetCommonPointer end </HEAD> is NULL");
  } else {
    p.m_pszBodyBegin = Find(p.m_pszHeadEnd, "<BODY");
    if (p.m_pszBodyBegin == nullptr) {
      LogPrint("GetCommonPointer didn't find <BODY");
    } else {
      p.m_pszBodyEnd = Find(p.m_pszBodyBegin, "</BODY>");
      if (p.m_pszBodyEnd != nullptr) {
        p.m_pszScriptInsertionPoint2 = p.m_pszBodyBegin;
        p.m_dwBodyLength = static_cast<DWORD>(p.m_pszBodyEnd - p.m_pszBodyBegin);
      } else {
        p.m_pszBodyBegin = nullptr;
        p.m_dwBodyLength = 0;
        LogPrint("GetCommonPointer didn't find end tag </BODY>");
      }
    }
    if (p.m_pszBodyBegin != nullptr) {
      char* close = Find(p.m_pszBodyBegin, ">");
      if (close != nullptr) {
        p.m_pszBodyOnLoad =
            FindInBufferN(p.m_pszBodyBegin, "onload", static_cast<unsigned>(close - p.m_pszBodyBegin));
      }
    }
  }
  return true;
}

}  // namespace

char* FindInBuffer(const char* start, const char* text, const char* limit) noexcept {
  if (start == nullptr || text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text);
  if (n == 0) return const_cast<char*>(start);
  for (const char* p = start; p <= limit; ++p) {
    if (*p == '\0') return nullptr;
    std::size_t i = 0;
    for (; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      // A zero byte inside the candidate also ends every later candidate.
      if (c == 0) return nullptr;
      if (!ci_char_traits::eq(static_cast<char>(c), text[i])) break;
    }
    if (i == n) return const_cast<char*>(p);
  }
  return nullptr;
}

char* FindInBufferN(const char* start, const char* text, unsigned length) noexcept {
  if (start == nullptr || text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text);
  if (length < n) return nullptr;
  if (n == 0) return const_cast<char*>(start);
  const char* zero = static_cast<const char*>(std::memchr(start, 0, length));
  const std::size_t usable = zero != nullptr ? static_cast<std::size_t>(zero - start) : length;
  if (usable < n) return nullptr;
  const char* const last = start + (usable - n);  // the last position a match may start at
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (!IsLetter(first)) {
    for (const char* p = start; p <= last; ++p) {
      p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
      if (p == nullptr) return nullptr;
      if (EqualsNoCase({p + 1, n - 1}, {text + 1, n - 1})) return const_cast<char*>(p);
    }
    return nullptr;
  }
  for (const char* p = start; p <= last; ++p) {
    if (ci_char_traits::eq(*p, static_cast<char>(first)) && EqualsNoCase({p + 1, n - 1}, {text + 1, n - 1})) {
      return const_cast<char*>(p);
    }
  }
  return nullptr;
}

char* FindHeaderLine(char* begin, const char* end, std::string_view name) noexcept {
  if (begin == nullptr || end == nullptr || end <= begin) return nullptr;
  for (char* line = begin; line < end;) {
    const std::size_t rest = static_cast<std::size_t>(end - line);
    if (rest > name.size() && line[name.size()] == ':' && EqualsNoCase({line, name.size()}, name)) return line;
    // On to the byte after the next CR LF.
    char* at = line;
    for (;;) {
      at = static_cast<char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
      if (at == nullptr || end - at < 2) return nullptr;
      if (at[1] == '\n') break;
      ++at;
    }
    line = at + 2;
  }
  return nullptr;
}

bool GetCommonPointers(CCommonPointers& pointers, char* buffer, unsigned length) noexcept {
  Clear(pointers);
  if (buffer == nullptr || length == 0) return false;
  bool html = false;
  const bool result = Parse(pointers, buffer, length, html);
  // The body is never traced: it may hold the user's mail.
  LogPrint("GetCommonPointers  dwBigBufferLength: %d, fHTML: %d, fRet: %d, pszBigBuffer: %p", static_cast<int>(length),
           html ? 1 : 0, result ? 1 : 0, static_cast<void*>(buffer));
  TraceMembers(pointers);
  return result;
}

}  // namespace tervalis

// The page parser over buffers shaped like the webmail's responses: every landmark, the edge
// cases of each step, and the two searches, each run over a buffer exactly as long as its text
// (followed by the big buffer's zero byte, never read as data).
#include "filter/pipeline/PageParsing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// A buffer holding `text` and the big buffer's zero byte after it.
struct PpBuffer {
  // Copies by length, not up to a zero, so a text with a zero byte inside keeps all its bytes.
  // `size` leaves out the extra zero byte, so data() + size points at it.
  explicit PpBuffer(const std::string& text) : size(text.size()), bytes(new char[text.size() + 1]) {
    std::memcpy(bytes.get(), text.data(), text.size());
    bytes[text.size()] = '\0';
  }
  // Landmarks set by the parser point into this allocation, so the buffer must outlive every use
  // of them.
  char* data() const { return bytes.get(); }
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

// Offset of a landmark, or -1 when null.
long Off(const PpBuffer& b, const char* p) { return p == nullptr ? -1 : static_cast<long>(p - b.data()); }
// Case-sensitive, first match. Missing text gives -1, the same value Off gives for null, so the
// two can be compared directly.
long At(const std::string& text, const char* what) {
  const auto at = text.find(what);
  return at == std::string::npos ? -1 : static_cast<long>(at);
}

// The status line takes 17 bytes, so Content-Type starts at 17, and the whole head is 64 bytes.
// The 99 is not the size of the pages put after it; no landmark expected below depends on it.
const std::string kPpHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 99\r\n\r\n";

TEST(GetCommonPointers, FindsEveryLandmarkOfAWebmailPage) {
  const std::string page = kPpHead +
                           "<!-- OwaPage = Read -->\r\n<html><HEAD><meta x><title>t</title></head>"
                           "<body class=\"b\" onLoad=\"go()\">text onload</body></html>";
  PpBuffer b(page);
  CCommonPointers p;
  ASSERT_TRUE(tervalis::GetCommonPointers(p, b.data(), static_cast<unsigned>(b.size)));
  EXPECT_EQ(p.m_pszTop, b.data());
  // The bottom is one past the last byte of text, where the zero byte stands.
  EXPECT_EQ(Off(b, p.m_pszBottom), static_cast<long>(page.size()));
  EXPECT_EQ(Off(b, p.m_pszHeadersBegin), At(page, "Content-Type"));
  // The headers end after the blank line, at the first byte of the page proper. Their length
  // therefore counts the blank line but not the status line: 64 - 17 = 47.
  EXPECT_EQ(Off(b, p.m_pszHeadersEnd), static_cast<long>(kPpHead.size()));
  EXPECT_EQ(p.m_dwHeadersLength, kPpHead.size() - At(page, "Content-Type"));
  EXPECT_EQ(Off(b, p.m_pszContentLengthHeaderBegin), At(page, "Content-Length"));
  // The header's span takes in its own line break: 18 bytes of "Content-Length: 99" and 2 of CR
  // LF.
  EXPECT_EQ(Off(b, p.m_pszContentLengthHeaderEnd), At(page, "Content-Length") + 20);
  EXPECT_EQ(p.m_dwContentLengthHeader, 20u);
  EXPECT_EQ(Off(b, p.m_pszCommentBegin), At(page, "<!--"));
  EXPECT_EQ(Off(b, p.m_pszCommentEnd), At(page, "-->") + 3);
  EXPECT_EQ(p.m_dwCommentLength, std::strlen("<!-- OwaPage = Read -->"));
  EXPECT_EQ(Off(b, p.m_pszHTMLBegin), At(page, "<html>"));
  EXPECT_EQ(Off(b, p.m_pszHeadBegin), At(page, "<HEAD>"));
  // The head ends where its closing tag starts, so the length covers the opening tag but not
  // "</head>": 6 + 8 + 16 = 30 bytes here. The body is measured the same way, 30 bytes of tag and
  // 11 of text making 41.
  EXPECT_EQ(Off(b, p.m_pszHeadEnd), At(page, "</head>"));
  EXPECT_EQ(p.m_dwHeadLength, static_cast<DWORD>(At(page, "</head>") - At(page, "<HEAD>")));
  EXPECT_EQ(Off(b, p.m_pszBodyBegin), At(page, "<body"));
  // The body text also holds "onload", in lower case. At tells case apart, so this offset can only
  // be the attribute inside the tag.
  EXPECT_EQ(Off(b, p.m_pszBodyOnLoad), At(page, "onLoad"));
  EXPECT_EQ(Off(b, p.m_pszBodyEnd), At(page, "</body>"));
  EXPECT_EQ(p.m_dwBodyLength, static_cast<DWORD>(At(page, "</body>") - At(page, "<body")));
  // Both insertion points coincide with landmarks: the first lies just before the closing head
  // tag, the second just before the body tag.
  EXPECT_EQ(Off(b, p.m_pszScriptInsertionPoint1), At(page, "</head>"));
  EXPECT_EQ(Off(b, p.m_pszScriptInsertionPoint2), At(page, "<body"));
  // A "<META" before the HTML tag never lies after it: the meta fields are always cleared.
  EXPECT_EQ(p.m_pszMetaTagsBegin, nullptr);
  EXPECT_EQ(p.m_pszMetaTagsEnd, nullptr);
  EXPECT_EQ(p.m_dwMetaTagsLength, 0u);
}

// The landmarks' searches pick candidates by one byte of their text (the rarest, a letter in
// either case): whatever decoys share that byte, each landmark is the first match in any case,
// also right at the end of the buffer.
TEST(GetCommonPointers, EachLandmarkIsTheFirstMatchInAnyCaseWhateverTheDecoys) {
  // A plain model to hold the parser against: lower both strings, then search from `from`.
  // Lowering keeps the length, so the offset found is also right for the original text. The cast
  // to unsigned char matters because tolower is undefined for negative values other than EOF.
  const auto first = [](const std::string& text, std::size_t from, std::string what) -> long {
    auto lower = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    const std::size_t at = lower(text).find(lower(what), from);
    return at == std::string::npos ? -1 : static_cast<long>(at);
  };
  // In turn: near misses of the closing tag, one with a digit zero for its O; two closing tags, of
  // which the first counts; a long run of the letter b; and a closing tag cut off by the end of
  // the buffer.
  const std::string bodies[] = {
      "<body>bB b <BOD </BODX </bOd y </b0DY> text</bOdY>",
      "<BODY onload=x>Bb</bODY></BODY>",
      "<body>" + std::string(3000, 'b') + "</BODY>",
      "<Body>no end tag <b>bold</b> </BOD",
  };
  for (const std::string& body : bodies) {
    const std::string page = kPpHead + "<!-- OwaPage = Read --><HtMl><hEaD>dD d</hEaD>" + body;
    SCOPED_TRACE(body.substr(0, 40));
    PpBuffer b(page);
    CCommonPointers p;
    ASSERT_TRUE(tervalis::GetCommonPointers(p, b.data(), static_cast<unsigned>(b.size)));
    const long headEnd = first(page, 0, "</HEAD>");
    EXPECT_EQ(Off(b, p.m_pszHTMLBegin), first(page, 0, "<HTML"));
    EXPECT_EQ(Off(b, p.m_pszHeadEnd), headEnd);
    // The body is looked for from the end of the head on. The cast relies on headEnd not being -1,
    // which holds because each page built above has a closing head tag.
    const long bodyEnd = first(page, static_cast<std::size_t>(headEnd), "</BODY>");
    EXPECT_EQ(Off(b, p.m_pszBodyEnd), bodyEnd);
    // Without a closing tag the body's beginning stays null too, although "<Body>" is there, as in
    // the last entry of `bodies`.
    EXPECT_EQ(Off(b, p.m_pszBodyBegin), bodyEnd < 0 ? -1 : first(page, static_cast<std::size_t>(headEnd), "<BODY"));
  }
}

TEST(GetCommonPointers, EdgeCasesOfEachStep) {
  struct Case {
    const char* name;
    std::string text;
    bool result;
    // Offsets into the text, -1 for a null pointer, except contentLengthSize, which is a byte
    // count and 0 when there is no such header.
    long headersBegin, headersEnd, contentLength, contentLengthSize, comment, html, head, body, onload;
  };
  // Within this string the head is at 6, the body at 19 and onload at 25. Cases that append it add
  // the size of their headers: after 38 bytes the tags are expected at 38, 44, 57 and 63.
  const std::string html = "<html><head></head><body onload=\"x\">b</body></html>";
  // Two patterns recur. A blank line right after the status line gives an empty header block,
  // beginning and ending at 17 + 2 = 19. A missing "<HTML" gives false when other text follows the
  // headers, yet true when the buffer ends with them. The case with a zero byte passes its length,
  // 27, since a string built from the bare literal would stop at the zero.
  const Case cases[] = {
      {"no HTTP status line: headers from the top", "Content-Length: 3\r\n\r\n<html>", true, 0, 21, 0, 19, -1, 21, -1,
       -1, -1},
      {"headers only", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", true, 25, 33, -1, 0, -1, -1, -1, -1, -1},
      {"no <HTML: false, headers and Content-Length set", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", false,
       17, 38, 17, 19, -1, -1, -1, -1, -1},
      {"lower-case content-length", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n" + html, true, 17, 38, 17, 19, -1,
       38, 44, 57, 63},
      {"Content-Length the last line before the blank line", "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 4\r\n\r\n" + html,
       true, 17, 44, 23, 19, -1, 44, 50, 63, 69},
      {"no end of headers", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n<html>", false, -1, -1, -1, 0, -1, -1, -1, -1,
       -1},
      {"comment without its >", "HTTP/1.1 200 OK\r\n\r\n<html><head></head><!-- OwaPage = Read", true, 19, 19, -1, 0,
       -1, 19, 25, -1, -1},
      {"onload only in the body text", "HTTP/1.1 200 OK\r\n\r\n<html><head></head><body>onload</body>", true, 19, 19,
       -1, 0, -1, 19, 25, 38, -1},
      {"no </HEAD>: no head, no body", "HTTP/1.1 200 OK\r\n\r\n<html><head><body onload=1></body>", true, 19, 19, -1,
       0, -1, 19, -1, -1, -1},
      {"no </BODY>: no body and no onload", "HTTP/1.1 200 OK\r\n\r\n<html><head></head><body onload=1>", true, 19,
       19, -1, 0, -1, 19, 25, -1, -1},
      {"<HTML at the very end", "HTTP/1.1 200 OK\r\n\r\n<HTML", true, 19, 19, -1, 0, -1, 19, -1, -1, -1},
      {"a zero byte hides what follows it", std::string("HTTP/1.1 200 OK\r\n\r\nx\0<html>", 27), false, 19, 19, -1, 0,
       -1, -1, -1, -1, -1},
      {"line breaks only after the status line", "HTTP/1.1 200 OK\r\n\r\n\r\n\r\n<html>", true, 19, 19, -1, 0, -1,
       23, -1, -1, -1},
      {"Content-Length in the body is not the header's", "HTTP/1.1 200 OK\r\n\r\n<html>Content-Length: 1\r\n", true,
       19, 19, -1, 0, -1, 19, -1, -1, -1},
      {"Content-Length in another line's value is not the header", 
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=Content-Length: 5\r\nContent-Length: 4\r\n\r\n" + html, true, 17, 71, 50,
       19, -1, 71, 77, 90, 96},
      {"a longer name ending in Content-Length is not the header",
       "HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\n" + html, true, 17, 40, -1, 0, -1, 40, 46, 59, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PpBuffer b(c.text);
    CCommonPointers p;
    // The fields are compared after a false result as well: what the steps before the failing one
    // had set stays set, such as the headers when only "<HTML" is missing.
    EXPECT_EQ(tervalis::GetCommonPointers(p, b.data(), static_cast<unsigned>(b.size)), c.result);
    EXPECT_EQ(Off(b, p.m_pszHeadersBegin), c.headersBegin);
    EXPECT_EQ(Off(b, p.m_pszHeadersEnd), c.headersEnd);
    EXPECT_EQ(Off(b, p.m_pszContentLengthHeaderBegin), c.contentLength);
    EXPECT_EQ(p.m_dwContentLengthHeader, static_cast<DWORD>(c.contentLengthSize));
    EXPECT_EQ(Off(b, p.m_pszCommentBegin), c.comment);
    // Zero throughout, as no case holds a finished comment.
    EXPECT_EQ(p.m_dwCommentLength, 0u);
    EXPECT_EQ(Off(b, p.m_pszHTMLBegin), c.html);
    EXPECT_EQ(Off(b, p.m_pszHeadBegin), c.head);
    EXPECT_EQ(Off(b, p.m_pszBodyBegin), c.body);
    EXPECT_EQ(Off(b, p.m_pszBodyOnLoad), c.onload);
  }
}

// The range starts where a line starts, so a name at offset 0 counts. Elsewhere the name must
// follow a full CR LF, not a lone CR or LF, and the colon must follow the name at once. A leading
// space disqualifies the line, and so does a name ending with the buffer. "A: b" and its line
// break take 6 bytes, hence the 6.
TEST(FindHeaderLine, FindsOnlyAWholeLineOfThatName) {
  struct Case {
    std::string head;  // header lines, as they follow the status line
    long found;        // offset, -1 none
  };
  const Case cases[] = {
      {"Content-Length: 5\r\n\r\n", 0},
      {"content-LENGTH:5\r\n\r\n", 0},
      {"A: b\r\nContent-Length: 5\r\n\r\n", 6},
      {"Set-Cookie: a=Content-Length: 5\r\n\r\n", -1},
      {"X-Content-Length: 9\r\n\r\n", -1},
      {"Content-Lengthy: 9\r\n\r\n", -1},
      {"Content-Length : 9\r\n\r\n", -1},
      {"A: b\rContent-Length: 5\r\n\r\n", -1},
      {"A: b\nContent-Length: 5\r\n\r\n", -1},
      {"A: b\r\n Content-Length: 5\r\n\r\n", -1},
      {"A: b\r\nContent-Length", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    PpBuffer b(c.head);
    // The end is exclusive, so the zero byte after the text lies outside the range.
    EXPECT_EQ(Off(b, tervalis::FindHeaderLine(b.data(), b.data() + b.size, "Content-Length")), c.found);
  }
}

// One object goes through both calls, so the null checks at the end show that neither call stored
// anything in these two fields.
TEST(GetCommonPointers, ANullBufferOrNoBytesSetsNothing) {
  CCommonPointers p;
  char text[] = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_FALSE(tervalis::GetCommonPointers(p, nullptr, 10));
  EXPECT_FALSE(tervalis::GetCommonPointers(p, text, 0));
  EXPECT_EQ(p.m_pszTop, nullptr);
  EXPECT_EQ(p.m_pszBottom, nullptr);
}

TEST(FindInBuffer, ComparesLettersIgnoringCaseAndStopsAtAZeroByte) {
  char text[] = "abc<Body x>\0<body>";
  // "<" is at 3, "x" at 9, ">" at 10 and the zero byte at 11, where this limit points.
  char* const end = text + 11;
  EXPECT_EQ(tervalis::FindInBuffer(text, "<BODY", end), text + 3);
  EXPECT_EQ(tervalis::FindInBuffer(text, "<body>", end), nullptr);      // only after the zero byte
  // An empty text matches at the start, while a null buffer or a null text gives null.
  EXPECT_EQ(tervalis::FindInBuffer(text, "", end), text);
  EXPECT_EQ(tervalis::FindInBuffer(nullptr, "a", end), nullptr);
  EXPECT_EQ(tervalis::FindInBuffer(text, nullptr, end), nullptr);
  EXPECT_EQ(tervalis::FindInBuffer(text, "x>", text + 9), text + 9);     // may run past the limit
  EXPECT_EQ(tervalis::FindInBuffer(text, "x>", text + 8), nullptr);      // starts only up to it
  // Other bytes compare as they are: "[" is not "{", "@" is not "`".
  char other[] = "{`";
  // Each of these pairs differs only in the bit that separates upper from lower case, so folding
  // case by that bit alone, without checking for a letter, would match them.
  EXPECT_EQ(tervalis::FindInBuffer(other, "[@", other + 2), nullptr);
}

TEST(FindInBufferN, FindsOnlyMatchesLyingWithinTheLength) {
  char text[] = "xxonloadxx\0onload";
  // The match covers offsets 2 to 7, so 8 is the smallest length that holds it.
  EXPECT_EQ(tervalis::FindInBufferN(text, "ONLOAD", 8), text + 2);
  EXPECT_EQ(tervalis::FindInBufferN(text, "ONLOAD", 7), nullptr);  // the match would end past it
  // The length has to be compared with the text's before any subtraction, as 5 - 6 would wrap
  // round in unsigned arithmetic.
  EXPECT_EQ(tervalis::FindInBufferN(text, "ONLOAD", 5), nullptr);  // shorter than the text
  // From offset 8, nine bytes reach to the end of the second "onload", so the length alone would
  // allow that match.
  EXPECT_EQ(tervalis::FindInBufferN(text + 8, "onload", 9), nullptr);  // the zero byte ends the scan
  // An empty text fits even in no bytes; a text of one letter does not, though the buffer starts
  // with that letter.
  EXPECT_EQ(tervalis::FindInBufferN(text, "", 0), text);
  EXPECT_EQ(tervalis::FindInBufferN(text, "x", 0), nullptr);
  // No guard byte: nothing past the length is read (ASan would tell).
  std::unique_ptr<char[]> exact(new char[6]);
  std::memcpy(exact.get(), "<HEAD>", 6);
  EXPECT_EQ(tervalis::FindInBufferN(exact.get(), "<head>", 6), exact.get());
  // The last two bytes match "d>", and the third would lie just past the allocation, so the search
  // must give up before reading it.
  EXPECT_EQ(tervalis::FindInBufferN(exact.get(), "d>x", 6), nullptr);
  EXPECT_EQ(tervalis::FindInBufferN(exact.get(), "<", 6), exact.get());
}

}  // namespace

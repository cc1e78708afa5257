// The fold check of a request head: which heads hold a folded line, and that the verdict does not
// depend on how the head's bytes arrive.
#include "host/net/FoldedLines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::net::FoldedLineCheck;
using Verdict = FoldedLineCheck::Verdict;

// Feeds request heads to FoldedLineCheck and compares its verdict with the expected one, for each
// head taken whole, cut in two at every position, and byte by byte. The checker carries its state
// from one Take to the next, so each way of feeding starts with a new one. Name turns a verdict
// into text so that a failed comparison prints a word.
const char* Name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Reading: return "Reading";
    case Verdict::Folded: return "Folded";
    case Verdict::HeadEnded: return "HeadEnded";
  }
  return "?";
}

TEST(FoldedLinesTest, AHeaderLineThatStartsWithABlankOrATabIsAFold) {
  struct Case {
    const char* name;
    std::string head;
    Verdict verdict;
  };
  // A verdict other than Reading stands once reached: the body " a\n b" after the blank line
  // leaves HeadEnded as it is. The request line may hold blanks, since what counts is how a later
  // line starts.
  const Case cases[] = {
      {"a plain head", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\n", Verdict::HeadEnded},
      {"no header at all", "GET / HTTP/1.1\r\n\r\n", Verdict::HeadEnded},
      {"blanks inside values", "GET / HTTP/1.1\r\nX: a b\tc \r\nY:\t v\r\n\r\n", Verdict::HeadEnded},
      {"a value folded with a blank", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Verdict::Folded},
      {"a value folded with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", Verdict::Folded},
      {"the first header line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", Verdict::Folded},
      {"a blank line just before the end", "GET / HTTP/1.1\r\nHost: a\r\n \r\n\r\n", Verdict::Folded},
      {"lines ended by a bare LF", "GET / HTTP/1.1\nX: a\n b\n\n", Verdict::Folded},
      {"a bare LF ends the head", "GET / HTTP/1.1\nX: a\n\n", Verdict::HeadEnded},
      {"a blank in the request line", "GET /a b HTTP/1.1\r\n\r\n", Verdict::HeadEnded},
      {"a head not ended yet", "GET / HTTP/1.1\r\nX: a\r\n", Verdict::Reading},
      {"a fold before the end", "GET / HTTP/1.1\r\nX: a\r\n b", Verdict::Folded},
      {"a body that starts with a blank", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n a\n b", Verdict::HeadEnded},
      {"nothing yet", "", Verdict::Reading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoldedLineCheck whole;
    EXPECT_STREQ(Name(whole.Take(c.head)), Name(c.verdict));
    EXPECT_STREQ(Name(whole.Now()), Name(c.verdict));
    // Any split of the head into two pieces, and one byte at a time, give the same verdict.
    for (std::size_t at = 0; at <= c.head.size(); ++at) {
      FoldedLineCheck split;
      // The verdict on the first piece is not compared, as it may rightly still be Reading; the
      // one after both pieces must match.
      split.Take(std::string_view(c.head).substr(0, at));
      EXPECT_STREQ(Name(split.Take(std::string_view(c.head).substr(at))), Name(c.verdict)) << "split at " << at;
    }
    FoldedLineCheck bytes;
    for (char byte : c.head) bytes.Take(std::string_view(&byte, 1));
    // Now is asked because an empty head gives the loop no byte, hence no Take to return a
    // verdict.
    EXPECT_STREQ(Name(bytes.Now()), Name(c.verdict));
  }
}

}  // namespace

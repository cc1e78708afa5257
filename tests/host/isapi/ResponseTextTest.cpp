// Status texts, header texts and raw answer heads as modules write them.
#include "host/isapi/ResponseText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::isapi::ParseHeaderLines;
using host::isapi::ParseRawHead;
using host::isapi::ParseStatusText;
using host::isapi::RawHeadResult;
using host::isapi::ResponseHead;

TEST(ResponseTextTest, StatusTexts) {
  struct Case {
    const char* text;
    bool ok;
    unsigned status;
    const char* reason;
  };
  const Case cases[] = {
      {"302 Object Moved", true, 302, "Object Moved"}, {"404", true, 404, "Not Found"}, {"200 OK", true, 200, "OK"},
      {"99 Low", false, 0, ""},  {"2000 Big", false, 0, ""}, {"abc", false, 0, ""}, {"", false, 0, ""},
      {"200 O\rK", false, 0, ""},
  };
  for (const Case& c : cases) {
    unsigned status = 0;
    std::string reason;
    EXPECT_EQ(ParseStatusText(c.text, status, reason), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(status, c.status) << c.text;
      EXPECT_EQ(reason, c.reason) << c.text;
    }
  }
}

TEST(ResponseTextTest, HeaderTextsMayCarryABodyAndRefuseBrokenLines) {
  ResponseHead head;
  std::size_t body = 0;
  std::string text = "Content-Type: text/html\r\nSet-Cookie: a=1\r\n\r\n<html>";
  ASSERT_TRUE(ParseHeaderLines(text, head, body));
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers[1].second, "a=1");
  EXPECT_EQ(text.substr(body), "<html>");

  for (const char* bad : {"NoColon\r\n\r\n", ": empty name\r\n", "Bad Name: x\r\n", "X: a\rb\r\n"}) {
    ResponseHead ignored;
    EXPECT_FALSE(ParseHeaderLines(bad, ignored, body)) << bad;
  }
}

TEST(ResponseTextTest, RawHeadsAreReadAcrossWrites) {
  ResponseHead head;
  std::size_t body = 0;
  EXPECT_EQ(ParseRawHead("HTTP/1.1 200 OK\r\nX: 1\r\n", head, body), RawHeadResult::NeedMore);
  EXPECT_EQ(ParseRawHead("HTT", head, body), RawHeadResult::NeedMore);
  EXPECT_EQ(ParseRawHead("<html>", head, body), RawHeadResult::NotHttp);
  EXPECT_EQ(ParseRawHead("HTTP/2 200 OK\r\n\r\n", head, body), RawHeadResult::Malformed);
  EXPECT_EQ(ParseRawHead("HTTP/1.1 2x0 OK\r\n\r\n", head, body), RawHeadResult::Malformed);
  std::string whole = "HTTP/1.0 302 Moved\r\nLocation: /x\r\n\r\nrest";
  ASSERT_EQ(ParseRawHead(whole, head, body), RawHeadResult::Complete);
  EXPECT_EQ(head.status, 302u);
  EXPECT_EQ(head.reason, "Moved");
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(whole.substr(body), "rest");
}

TEST(ResponseTextTest, ARawHeadEndsAtItsFirstEmptyLineHoweverItsLinesEnd) {
  struct Case {
    std::string bytes;
    std::size_t headers;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\n<p>\r\n\r\nx\n\n", 1, "<p>\r\n\r\nx\n\n"},
      {"HTTP/1.1 200 OK\nA: 1\n\n<p>\r\n\r\n", 1, "<p>\r\n\r\n"},
      // Mixed line ends: the empty line is "\r\n" after a bare "\n", as the line reader sees it.
      {"HTTP/1.1 200 OK\nA: 1\n\r\nbody\n\nmore", 1, "body\n\nmore"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ResponseHead head;
    std::size_t body = 0;
    ASSERT_EQ(ParseRawHead(c.bytes, head, body), RawHeadResult::Complete);
    EXPECT_EQ(head.headers.size(), c.headers);
    EXPECT_EQ(c.bytes.substr(body), c.body);
  }
  ResponseHead head;
  std::size_t body = 0;
  EXPECT_EQ(ParseRawHead("HTTP/1.1 200 OK\r\nA: 1\r\n\r", head, body), RawHeadResult::NeedMore);
}

// A head arriving in blocks cut at every point, and a byte at a time: the search carried from
// block to block answers what a search of the whole held bytes answers, an empty line split
// across blocks included, also for every block after the head was whole, and after a block
// without the end it has searched all that is held, so the next block's search starts there (a
// head that never ends is searched once).
TEST(ResponseTextTest, TheSearchForAHeadsEndGoesOnFromWhereTheLastBlockStopped) {
  const std::string texts[] = {
      "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody",
      "HTTP/1.1 200 OK\nA: 1\n\r\nbody\n\nmore",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nA: 1\r\nB: a line that never ends",
  };
  for (const std::string& text : texts) {
    std::vector<std::vector<std::string>> splits;
    for (std::size_t cut = 1; cut < text.size(); ++cut) splits.push_back({text.substr(0, cut), text.substr(cut)});
    splits.emplace_back();
    for (const char byte : text) splits.back().push_back(std::string(1, byte));
    for (const std::vector<std::string>& blocks : splits) {
      SCOPED_TRACE(text + ", first block " + std::to_string(blocks[0].size()) + " of " + std::to_string(blocks.size()));
      host::isapi::HeadSearch search;
      std::string held;
      for (const std::string& block : blocks) {
        held += block;
        ResponseHead carried, whole;
        std::size_t carriedBody = 0, wholeBody = 0;
        const RawHeadResult result = ParseRawHead(held, carried, carriedBody, &search);
        ASSERT_EQ(result, ParseRawHead(held, whole, wholeBody));
        if (result == RawHeadResult::Complete) {
          EXPECT_EQ(carriedBody, wholeBody);
          EXPECT_EQ(carried.headers, whole.headers);
        }
        if (result == RawHeadResult::NeedMore && held.size() >= 5) EXPECT_EQ(search.searched, held.size());
      }
    }
  }
}

// Once the head is whole, the search carried over the bytes as they grow further gives the same
// head and body start as a fresh search, whatever follows: an empty line in the body is not
// taken for the head's end, nor is a head followed by more bytes taken as not ended.
TEST(ResponseTextTest, AWholeHeadStaysWholeAsTheBytesGrow) {
  struct Case {
    const char* first;
    const char* then;
    std::size_t body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "a\n\nbody", 19},
      {"HTTP/1.1 200 OK\r\n\r\n", "b", 19},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", "\r\n\r\n", 25},
      {"HTTP/1.1 200 OK\nA: 1\n\n", "x\n\n", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.then);
    host::isapi::HeadSearch search;
    std::string held = c.first;
    ResponseHead head;
    std::size_t body = 0;
    ASSERT_EQ(ParseRawHead(held, head, body, &search), RawHeadResult::Complete);
    EXPECT_EQ(body, c.body);
    held += c.then;
    for (int call = 0; call < 2; ++call) {
      ResponseHead again;
      std::size_t againBody = 0;
      ASSERT_EQ(ParseRawHead(held, again, againBody, &search), RawHeadResult::Complete) << call;
      EXPECT_EQ(againBody, c.body) << call;
      EXPECT_EQ(again.headers, head.headers) << call;
    }
  }
}

}  // namespace

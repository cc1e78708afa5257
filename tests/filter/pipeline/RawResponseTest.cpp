// The raw-data step's parsers: chunk sizes, status lines, Content-Length,
// the chunk verifier and un-chunker over buffered responses split anywhere, and the page
// comments.
#include "filter/pipeline/RawResponse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/PageParsing.h"

namespace {

// An outbound context holding `text` in its big buffer, the header block being `headerSize` bytes.
void RrFill(COutboundContext& outbound, const std::string& text, DWORD headerSize) {
  ASSERT_EQ(tervalis::AppendToBigBuffer(outbound, text.data(), text.size()), tervalis::AppendResult::Appended);
  outbound.m_dwHeaderSize = headerSize;
}

std::string RrHeld(const COutboundContext& outbound) {
  return std::string(outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength);
}

TEST(HexVerify, ReadsUpToFourDigitsEndedByACarriageReturn) {
  struct Case {
    std::string text;
    DWORD rc;
    unsigned value;
  };
  const Case cases[] = {
      {"1a\r\n", tervalis::kHexOk, 0x1a},  {"FFFF\r", tervalis::kHexOk, 0xffff},
      {"0\r\n", tervalis::kHexOk, 0},      {"10000\r\n", tervalis::kHexInvalid, 0},
      {"1a", tervalis::kHexIncomplete, 0}, {"", tervalis::kHexIncomplete, 0},
      {"g\r\n", tervalis::kHexInvalid, 0}, {"1a;ext=1\r\n", tervalis::kHexInvalid, 0},
      {"\r\n", tervalis::kHexInvalid, 0},  {std::string("1\0", 2), tervalis::kHexIncomplete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned value = 12345;
    EXPECT_EQ(tervalis::HexVerify(c.text.data(), c.text.data() + c.text.size(), value), c.rc);
    if (c.rc == tervalis::kHexOk) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ParseRawStatus, TakesTheThreeDigitsOfAValidStatusLine) {
  const std::pair<std::string, DWORD> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200}, {"http/1.0 100 Continue", 100}, {"HTTP/1.1 200", 999},  // 12 bytes: too short
      {"HTTP/2.0 200 OK\r\n", 999}, {"HTTP/1.1 2x0 OK\r\n", 999},   {"HTTP/1.x 200 OK\r\n", 999},
      {"HTTP/1.1  200 OK\r\n", 999}, {"XHTTP/1.1 200 OK", 999},
  };
  for (const auto& [text, status] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tervalis::ParseRawStatus(text.data(), static_cast<DWORD>(text.size())), status);
  }
}

TEST(FindRawContentLength, ReadsTheNumberAfterTheHeaderWithinTheLength) {
  struct Case {
    std::string text;
    bool found;
    int value;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", true, 5000},
      {"HTTP/1.1 200 OK\r\ncontent-length:\t 12\r\n\r\n", true, 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n", true, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n", true, 2147483647},
      {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n", true, -4},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 4\r\n", false, 0},
      {"Content-Length: 4\r\n", false, 0},  // not after a line break
      {"HTTP/1.1 200 OK\r\nContent-Length: 42", true, 42},  // the digits end with the bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int value = -7;
    EXPECT_EQ(tervalis::FindRawContentLength(c.text.data(), static_cast<DWORD>(c.text.size()), value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

const std::string kRrHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(VerifyCompleteChunk, TellsFormatErrorsFromResponsesStillArriving) {
  struct Case {
    const char* name;
    std::string body;
    bool rc;
    bool complete;
    std::string after;  // the body after the call
  };
  const Case cases[] = {
      {"nothing yet", "", true, false, ""},
      {"a size line not ended", "1a", true, false, "1a"},
      {"a carriage return at the end", "5\r", true, false, "5\r"},
      {"a chunk split across blocks", "5\r\nhel", true, false, "5\r\nhel"},
      {"a chunk without its CR LF yet", "5\r\nhello", true, false, "5\r\nhello"},
      {"a chunk with only its CR", "5\r\nhello\r", true, false, "5\r\nhello\r"},
      {"the next chunk would start at the end", "5\r\nhello\r\n", true, false, "5\r\nhello\r\n"},
      {"the last chunk without its trailer's line break", "5\r\nhello\r\n0\r\n", true, false, "5\r\nhello\r\n0\r\n"},
      {"complete", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, true, "hello world"},
      {"complete with a trailer", "2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", true, true, "hi"},
      {"five hex digits", "10000\r\n", false, false, "10000\r\n"},
      {"a carriage return without a line feed", "5\rhello", false, false, "5\rhello"},
      {"data not followed by CR", "5\r\nhelloX\r\n", false, false, "5\r\nhelloX\r\n"},
      {"data not followed by LF", "5\r\nhello\rX", false, false, "5\r\nhello\rX"},
      {"a zero byte in the size line", std::string("5\0\r\nhello", 9), false, false, std::string("5\0\r\nhello", 9)},
      {"a zero byte in the trailer", std::string("0\r\n\0\r\n", 6), false, false, std::string("0\r\n\0\r\n", 6)},
      {"a chunk extension", "5;x=1\r\nhello\r\n0\r\n\r\n", false, false, "5;x=1\r\nhello\r\n0\r\n\r\n"},
      // A size line HexVerify refuses is refused however much of it is held, its CR the last byte
      // included: its line feed would change nothing.
      {"a refused size line", "zz", false, false, "zz"},
      {"a refused size line, its CR last", "zz\r", false, false, "zz\r"},
      {"a refused size line with its CR LF", "zz\r\n", false, false, "zz\r\n"},
      {"a refused second size line, its CR last", "1\r\nx\r\ng\r", false, false, "1\r\nx\r\ng\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COutboundContext outbound;
    RrFill(outbound, kRrHead + c.body, static_cast<DWORD>(kRrHead.size()));
    bool complete = !c.complete;
    EXPECT_EQ(tervalis::VerifyCompleteChunk(outbound, complete), c.rc);
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(RrHeld(outbound), kRrHead + c.after);
    EXPECT_EQ(outbound.m_pszBigBuffer[outbound.m_dwBigBufferLength], '\0');
  }
}

// A body arriving in blocks cut at every point, and a byte at a time: after each block the walk
// that goes on from where the last one stopped (the filter's own context) answers what a walk
// of the whole held bytes from the body's start answers, and the body is whole only once the
// empty line ending its trailer is in.
TEST(VerifyCompleteChunk, GoesOnFromWhereTheLastBlockStoppedWhereverTheBlocksAreCut) {
  struct Case {
    const char* name;
    std::string body;
    bool rc;         // the answer once all of it is in
    std::string after;  // the body then
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const Case cases[] = {
      {"chunks and trailer lines", "5\r\nhello\r\n1a\r\n" + letters + "\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", true,
       "hello" + letters},
      {"no trailer", "1\r\nx\r\n1\r\ny\r\n0\r\n\r\n", true, "xy"},
      {"a size line refused", "5\r\nhello\r\nzz\r\nab\r\n0\r\n\r\n", false,
       "5\r\nhello\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"five digits", "5\r\nhello\r\n00005\r\nhello\r\n0\r\n\r\n", false,
       "5\r\nhello\r\n00005\r\nhello\r\n0\r\n\r\n"},
      {"a trailer line without its line feed", "1\r\nx\r\n0\r\nX-T: 1\rX\r\n\r\n", false,
       "1\r\nx\r\n0\r\nX-T: 1\rX\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> splits;
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) splits.push_back({c.body.substr(0, cut), c.body.substr(cut)});
    splits.emplace_back();
    for (const char byte : c.body) splits.back().push_back(std::string(1, byte));
    for (const std::vector<std::string>& blocks : splits) {
      SCOPED_TRACE(std::string(c.name) + ", first block " + std::to_string(blocks[0].size()) + " of " +
                   std::to_string(blocks.size()));
      SwHandle<COutboundContext> handle = tervalis::NewOutboundContext();
      COutboundContext& carried = *handle.Get();
      RrFill(carried, kRrHead, static_cast<DWORD>(kRrHead.size()));
      std::string held = kRrHead;
      bool rc = true, complete = false;
      for (std::size_t i = 0; i < blocks.size() && rc && !complete; ++i) {
        ASSERT_EQ(tervalis::AppendToBigBuffer(carried, blocks[i].data(), blocks[i].size()),
                  tervalis::AppendResult::Appended);
        held += blocks[i];
        COutboundContext whole;
        RrFill(whole, held, static_cast<DWORD>(kRrHead.size()));
        bool wholeComplete = false;
        const bool wholeRc = tervalis::VerifyCompleteChunk(whole, wholeComplete);
        rc = tervalis::VerifyCompleteChunk(carried, complete);
        ASSERT_EQ(rc, wholeRc);
        ASSERT_EQ(complete, wholeComplete);
        ASSERT_EQ(RrHeld(carried), RrHeld(whole));
        // Whole only with its last byte.
        if (complete) {
          ASSERT_EQ(i + 1, blocks.size());
        }
      }
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(complete, c.rc);
      if (c.rc) {
        EXPECT_EQ(RrHeld(carried), kRrHead + c.after);
      }
    }
  }
}

// The end of the head over a buffer growing block by block, cut at every point and a byte at a
// time: after each block the search that goes on from where the last one stopped (the filter's
// own context) answers what a search of the whole held bytes answers, an end split across blocks
// included, and a zero byte before the end hides it for good.
TEST(FindHeadEnd, GoesOnFromWhereTheLastBlockStoppedWhereverTheBlocksAreCut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string texts[] = {
      head + "hello",
      "HTTP/1.1 200 OK\r\nX: a\r\n\rb\r\n\n\r\r\n\r\nbody",
      std::string("HTTP/1.1 200 OK\r\nX: \0\r\n\r\nbody", 29),
      "HTTP/1.1 200 OK\r\nX: never ends\r\n",
  };
  for (const std::string& text : texts) {
    std::vector<std::vector<std::string>> splits;
    for (std::size_t cut = 1; cut < text.size(); ++cut) splits.push_back({text.substr(0, cut), text.substr(cut)});
    splits.emplace_back();
    for (const char byte : text) splits.back().push_back(std::string(1, byte));
    for (const std::vector<std::string>& blocks : splits) {
      SCOPED_TRACE(text + ", first block " + std::to_string(blocks[0].size()) + " of " + std::to_string(blocks.size()));
      SwHandle<COutboundContext> handle = tervalis::NewOutboundContext();
      COutboundContext& carried = *handle.Get();
      std::string held;
      for (const std::string& block : blocks) {
        ASSERT_EQ(tervalis::AppendToBigBuffer(carried, block.data(), block.size()), tervalis::AppendResult::Appended);
        held += block;
        const char* found = tervalis::FindInBufferN(held.data(), "\r\n\r\n", static_cast<unsigned>(held.size()));
        const std::size_t expected = found != nullptr ? static_cast<std::size_t>(found - held.data()) + 4 : 0;
        ASSERT_EQ(tervalis::FindHeadEnd(carried), expected);
        // The bytes searched are not searched again: the next search starts at most three bytes
        // before the end of what is held.
        if (expected == 0) {
          const tervalis::HeadEndScan* scan = tervalis::HeadEndScanOf(carried);
          ASSERT_NE(scan, nullptr);
          EXPECT_TRUE(scan->zero || scan->from + 3 >= held.size()) << scan->from;
        }
      }
    }
  }
  // A context not made by NewOutboundContext is searched from the start.
  COutboundContext plain;
  RrFill(plain, head, 0);
  EXPECT_EQ(tervalis::FindHeadEnd(plain), head.size());
}

TEST(VerifyCompleteChunk, WithoutAHeaderSizeItIsAFormatError) {
  COutboundContext outbound;
  RrFill(outbound, kRrHead + "0\r\n\r\n", 0);
  bool complete = true;
  EXPECT_FALSE(tervalis::VerifyCompleteChunk(outbound, complete));
  EXPECT_FALSE(complete);
}

TEST(UnChunkifyBlock, LeavesTheBufferAsItWasWhenTheFramingBreaks) {
  const std::string broken = kRrHead + "5\r\nhello\r\n3\r\nabXX0\r\n\r\n";
  COutboundContext outbound;
  RrFill(outbound, broken, static_cast<DWORD>(kRrHead.size()));
  EXPECT_FALSE(tervalis::UnChunkifyBlock(outbound));
  EXPECT_EQ(RrHeld(outbound), broken);
}

TEST(ParseTemplate, TakesTheTrimmedTextBetweenTheMarkerAndItsEnd) {
  struct Case {
    std::string text;
    bool found;
    std::string value;
  };
  const Case cases[] = {
      {"<html><!-- OwaPage = Read -->", true, "Read"},
      {"<!-- owapage =\t\r\nCompose\n -->", true, "Compose"},
      {"<!-- OwaPage =   -->", true, ""},
      {"<!-- OwaPage =-->", false, ""},
      {"<!-- OwaPage = Read", false, ""},
      {"<!-- OwaSubPage = Body -->", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string value;
    EXPECT_EQ(tervalis::ParseTemplate(c.text.data(), static_cast<DWORD>(c.text.size()), "<!-- OwaPage =", value),
              c.found);
    EXPECT_EQ(value, c.value);
  }
}

// The search carried from block to block answers, after every block, what one search over the
// held bytes answers: a marker or its end split across blocks, a zero byte before or inside the
// comment, an empty comment before a real one, a comment never closed.
TEST(ParseTemplateFrom, AnswersAfterEveryBlockWhatOneSearchOfTheHeldBytesAnswers) {
  const std::string texts[] = {
      "HTTP/1.1 200 OK\r\n\r\n<html><!-- OwaPage = Read --><!-- OwaSubPage = Body --></html>",
      "<!-- OWAPAGE =\t Compose \r\n--> trailing",
      "<!-- OwaPage =--> <!-- OwaPage = Late -->",
      std::string("<p>\0</p><!-- OwaPage = Hidden -->", 33),
      std::string("<!-- OwaPage = Cut\0 off -->", 27),
      "<!-- OwaPage = never closed -- > -",
      "<!-- OwaPa<!-- OwaPage = Again -->",
  };
  for (const std::string& text : texts) {
    for (std::size_t block = 1; block <= 9; ++block) {
      SCOPED_TRACE(text + " in blocks of " + std::to_string(block));
      tervalis::TemplateScan scan;
      for (std::size_t held = std::min(block, text.size());; held = std::min(held + block, text.size())) {
        std::string once, steps;
        const bool whole = tervalis::ParseTemplate(text.data(), static_cast<DWORD>(held), "<!-- OwaPage =", once);
        EXPECT_EQ(tervalis::ParseTemplateFrom(scan, text.data(), static_cast<DWORD>(held), "<!-- OwaPage =", steps),
                  whole);
        EXPECT_EQ(steps, once);
        if (held == text.size()) break;
      }
    }
  }
}

// The big buffer's writers that do not only append start the carried searches over: what the
// searches remember of the old bytes never answers for the new ones.
TEST(ParseTemplateFrom, StartsOverWhenTheBigBufferIsShortenedOrReplaced) {
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  COutboundContext& outbound = *context.Get();
  const std::string first = "<!-- OwaPage = Read -->";
  RrFill(outbound, first, 0);
  std::string value;
  ASSERT_TRUE(tervalis::ParseTemplateFrom(tervalis::PageScans(outbound)->page, outbound.m_pszBigBuffer,
                                          outbound.m_dwBigBufferLength, "<!-- OwaPage =", value));
  EXPECT_EQ(value, "Read");

  ASSERT_TRUE(tervalis::ShortenBigBuffer(outbound, 10));
  value.clear();
  EXPECT_FALSE(tervalis::ParseTemplateFrom(tervalis::PageScans(outbound)->page, outbound.m_pszBigBuffer,
                                           outbound.m_dwBigBufferLength, "<!-- OwaPage =", value));

  const std::string second = "<!-- OwaPage = Compose -->";
  std::unique_ptr<char[]> fresh(new char[second.size() + 1]);
  std::memcpy(fresh.get(), second.data(), second.size());
  ASSERT_TRUE(tervalis::AdoptBigBuffer(outbound, fresh, second.size(), second.size() + 1));
  value.clear();
  EXPECT_TRUE(tervalis::ParseTemplateFrom(tervalis::PageScans(outbound)->page, outbound.m_pszBigBuffer,
                                          outbound.m_dwBigBufferLength, "<!-- OwaPage =", value));
  EXPECT_EQ(value, "Compose");

  // A buffer a worker swapped in directly, of the same length.
  const std::string third = "<!-- OwaPage = Options -->";
  char* swapped = new char[third.size() + 1];
  std::memcpy(swapped, third.data(), third.size() + 1);
  delete[] outbound.m_pszBigBuffer;
  outbound.m_pszBigBuffer = swapped;
  outbound.m_dwBigBufferLength = static_cast<DWORD>(third.size());
  value.clear();
  EXPECT_TRUE(tervalis::ParseTemplateFrom(tervalis::PageScans(outbound)->page, outbound.m_pszBigBuffer,
                                          outbound.m_dwBigBufferLength, "<!-- OwaPage =", value));
  EXPECT_EQ(value, "Options");

  COutboundContext plain;
  EXPECT_EQ(tervalis::PageScans(plain), nullptr);
}

}  // namespace

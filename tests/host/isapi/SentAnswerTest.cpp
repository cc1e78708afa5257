// What went out for an answer, read back: whether it frames itself, so the connection may be kept.
#include "host/isapi/SentAnswer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(SentAnswerTest, OnlyAHeadWithOneLengthAndExactlyThatManyBytesAfterItFramesItself) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    bool headRequest;
    bool framed;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"head and body in one", {head + "hello"}, false, true},
      {"head split, body in pieces", {"HTTP/1.1 200 OK\r\nConte", "nt-Length: 5\r\n\r", "\nhe", "llo"}, false, true},
      {"body short", {head + "hell"}, false, false},
      {"body long", {head + "hello!"}, false, false},
      {"no head at all", {}, false, false},
      {"head unfinished", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, false, false},
      {"no length", {"HTTP/1.1 200 OK\r\n\r\nhello"}, false, false},
      {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"}, false, false},
      {"length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"}, false, false},
      {"chunked", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello"}, false, false},
      {"says close", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Close\r\n\r\nhello"}, false, false},
      {"says keep-alive", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"}, false, true},
      {"not a head", {"hello"}, false, false},
      {"a bad head", {"HTTP/1.1 2x0 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, false},
      {"HEAD: no body", {head}, true, true},
      {"HEAD: a body anyway", {head + "hello"}, true, false},
      {"a second answer after the first", {head + "hello", "HTTP/1.1 200 OK\r\n"}, false, false},
      // A status without a body frames none, whatever its length says; a 1xx frames nothing.
      {"204 alone", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, true},
      {"204 with a length and no body", {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"}, false, true},
      {"204 with its length of body", {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello"}, false, false},
      {"204 with a body", {"HTTP/1.1 204 No Content\r\n\r\n", "x"}, false, false},
      {"304 with the length of the page", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 900\r\n\r\n"}, false, true},
      {"304 with its length of body", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello"}, false, false},
      {"100 alone", {"HTTP/1.1 100 Continue\r\n\r\n"}, false, false},
      {"100 with a length", {"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n"}, false, false},
      {"101 with its length of body", {"HTTP/1.1 101 Switching\r\nContent-Length: 5\r\n\r\nhello"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::isapi::SentAnswer sent(c.headRequest);
    for (const std::string& bytes : c.writes) sent.Admit(bytes);
    EXPECT_EQ(sent.SelfFramed(), c.framed);
  }
}

// A head the host formatted itself is announced with its framing and not read back; the bytes
// after it count as they would after a head read from the wire.
TEST(SentAnswerTest, AnAnnouncedOwnHeadIsSkippedAndItsFramingHolds) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> length;  // the head's Content-Length; none: it says "Connection: close"
    std::vector<std::string> writes;      // the head's 20 bytes first, however split
    bool headRequest;
    bool framed;
  };
  const std::string head(20, 'h');
  const Case cases[] = {
      {"head then body", 5, {head, "hello"}, false, true},
      {"head and body in one write", 5, {head + "hello"}, false, true},
      {"head split over writes", 5, {head.substr(0, 7), head.substr(7) + "he", "llo"}, false, true},
      {"body short", 5, {head, "hell"}, false, false},
      {"body long", 5, {head, "hello!"}, false, false},
      {"a head that does not frame itself", std::nullopt, {head, "hello"}, false, false},
      {"head not all out", 5, {head.substr(0, 19)}, false, false},
      {"HEAD: no body", 5, {head}, true, true},
      {"HEAD: a body anyway", 5, {head, "hello"}, true, false},
      {"no body at all", 0, {head}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::isapi::SentAnswer sent(c.headRequest);
    host::isapi::ResponseHead fields{200, "OK", {}};
    if (c.length) {
      fields.headers.emplace_back("Content-Length", std::to_string(*c.length));
    } else {
      fields.headers.emplace_back("Connection", "close");
    }
    sent.ExpectOwnHead(head.size(), fields);
    for (const std::string& bytes : c.writes) sent.Admit(bytes);
    EXPECT_EQ(sent.SelfFramed(), c.framed);
  }

  // Announced after bytes went out: ignored, the bytes are read as they come.
  host::isapi::SentAnswer late;
  late.Admit("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  late.ExpectOwnHead(3, host::isapi::ResponseHead{200, "OK", {{"Content-Length", "0"}}});
  late.Admit("abc");
  EXPECT_FALSE(late.SelfFramed());
}

// Only what the head frames goes out: a second answer behind the first, a body after a head that
// has none, bytes past the Content-Length are refused, however the bytes are cut into writes.
TEST(SentAnswerTest, NoBytePastWhatTheHeadFramesIsLetGo) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSMUGGLE";
  const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string chunked204 = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string notModified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string length5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string closing5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    bool headRequest;
    std::string out;  // what may go out
  };
  const Case cases[] = {
      {"204 then a second answer", {noContent, smuggled}, false, noContent},
      {"204 and a second answer in one write", {noContent + smuggled}, false, noContent},
      {"204 with chunks", {chunked204 + "5\r\nhello\r\n0\r\n\r\n"}, false, chunked204},
      {"304 with its length of body", {notModified + "hello"}, false, notModified},
      {"100 then a final answer", {interim, smuggled}, false, interim},
      {"101 then bytes", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nhello"}, false,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
      {"a body past its length", {length5 + "hello" + smuggled}, false, length5 + "hello"},
      {"past its length over writes", {length5.substr(0, 20), length5.substr(20) + "hel", "lo!", "more"}, false,
       length5 + "hello"},
      {"past a length that says close", {closing5 + "hello!"}, false, closing5 + "hello"},
      {"HEAD: a body anyway", {length5 + "hello"}, true, length5},
      // No bound: the body runs to the close, which ends it.
      {"no length", {"HTTP/1.1 200 OK\r\n\r\n", "hello" + smuggled}, false, "HTTP/1.1 200 OK\r\n\r\nhello" + smuggled},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nx"}, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nx"},
      {"no head", {"hello", smuggled}, false, "hello" + smuggled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::isapi::SentAnswer sent(c.headRequest);
    std::string out;
    std::size_t written = 0;
    for (const std::string& bytes : c.writes) {
      out += bytes.substr(0, sent.Admit(bytes));
      written += bytes.size();
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(sent.Dropped(), written - c.out.size());
    if (sent.Dropped() != 0) EXPECT_FALSE(sent.SelfFramed());
  }

  // A head the host formatted itself bounds its body the same way.
  host::isapi::SentAnswer own;
  own.ExpectOwnHead(noContent.size(), host::isapi::ResponseHead{204, "No Content", {}});
  EXPECT_EQ(own.Admit(noContent.substr(0, 9)), 9u);
  EXPECT_EQ(own.Admit(noContent.substr(9) + smuggled), noContent.size() - 9);
  EXPECT_EQ(own.Dropped(), smuggled.size());
  EXPECT_EQ(own.Status(), 204u);
  EXPECT_FALSE(own.SelfFramed());
}

}  // namespace

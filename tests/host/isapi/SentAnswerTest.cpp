// What went out for an answer, read back: whether it frames itself, so the connection may be kept.
#include "host/isapi/SentAnswer.h"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::isapi::SentAnswer sent;
    for (const std::string& bytes : c.writes) sent.Add(bytes);
    EXPECT_EQ(sent.SelfFramed(c.headRequest), c.framed);
  }
}

}  // namespace

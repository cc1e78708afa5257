// The test origin's own framing, read as raw bytes: what the download tests rely on it to send.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>

#include "tests/support/files/TempDir.h"
#include "tests/support/httporigin/HttpOrigin.h"

namespace {

using quodeck::test::HttpOrigin;
using quodeck::test::OriginReply;
namespace asio = boost::asio;

// Sends one request for `path` to the plain listener of `host` and returns all it answers.
std::string RawGet(const HttpOrigin& origin, HttpOrigin::Host host, const std::string& path) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  const char* address = host == HttpOrigin::Host::kSecond ? "127.0.0.2" : "127.0.0.1";
  socket.connect({asio::ip::make_address(address), origin.Port(HttpOrigin::Scheme::kHttp, host)});
  asio::write(socket, asio::buffer("GET " + path + "?q=1 HTTP/1.1\r\nHost: x\r\nX-Probe: one\r\n\r\n"));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(HttpOriginTest, RepliesAreFramedAsConfiguredAndRequestsRecordedPerPath) {
  quodeck::test::TempDir folder("origin-selftest");
  HttpOrigin origin(folder.path());
  ASSERT_TRUE(origin.Start());
  EXPECT_FALSE(quodeck::test::ReadFileText(origin.CaFile()).empty());
  origin.Serve("/plain", OriginReply::Body("hello"));
  origin.Serve("/lying", OriginReply::Body("0123456789").Announcing(3));
  origin.Serve("/chunked", OriginReply::Body("abcdefg").Chunked(3));
  origin.Serve("/moved", OriginReply::Redirect(302, "/plain"));

  struct Case {
    const char* path;
    const char* head;  // a line the head must hold
    const char* tail;  // how the answer must end
  };
  const Case cases[] = {
      {"/plain", "Content-Length: 5\r\n", "\r\n\r\nhello"},
      {"/lying", "Content-Length: 3\r\n", "\r\n\r\n0123456789"},
      {"/chunked", "Transfer-Encoding: chunked\r\n", "\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n"},
      {"/moved", "Location: /plain\r\n", "\r\n\r\nmoved"},
      {"/unknown", "HTTP/1.1 404", "not found"},
  };
  for (const Case& c : cases) {
    const std::string answer = RawGet(origin, HttpOrigin::Host::kSecond, c.path);
    EXPECT_NE(answer.find(c.head), std::string::npos) << c.path << ":\n" << answer;
    EXPECT_TRUE(answer.size() >= std::string(c.tail).size() && answer.ends_with(c.tail)) << c.path << ":\n" << answer;
  }
  const auto seen = origin.Requests("/lying");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/lying?q=1");
  EXPECT_EQ(seen[0].scheme, "http");
  EXPECT_EQ(seen[0].address, "127.0.0.2");
  EXPECT_EQ(seen[0].Header("x-probe"), "one");
  EXPECT_FALSE(seen[0].Has("Cookie"));
  EXPECT_EQ(origin.Url(HttpOrigin::Scheme::kHttps, HttpOrigin::Host::kFirst, "/a"),
            "https://127.0.0.1:" + std::to_string(origin.Port(HttpOrigin::Scheme::kHttps, HttpOrigin::Host::kFirst)) + "/a");
  origin.Stop();
}

}  // namespace

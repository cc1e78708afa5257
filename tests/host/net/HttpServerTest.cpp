// The host's HTTP server over loopback: static pages, keep-alive, hostile requests and limits,
// handlers on worker threads, and a clean stop.
#include "host/net/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "host/net/FileLimit.h"
#include "host/site/StaticSite.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/host/HttpProbe.h"

namespace {

using host::net::HttpRequest;
using host::net::HttpResponse;
using host::net::HttpServer;
using host::net::ServerOptions;
using quodeck::test::TempDir;
using quodeck::test::host::CurlClient;
using quodeck::test::host::RawConnection;

const char kSecret[] = "outside-the-site-root";

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site/index.html", "<html>hello</html>");
    dir_.Write("site/style.css", "body{}");
    dir_.Write("site/sub/page.htm", "sub page");
    dir_.MakeDir("site/folder");
    dir_.Write("secret.txt", kSecret);
    std::filesystem::create_symlink(dir_.path() / "secret.txt", dir_.path() / "site/link.txt");
    std::filesystem::create_symlink(dir_.path(), dir_.path() / "site/up");
    site_ = std::make_unique<host::site::StaticSite>(dir_.path() / "site");
    ASSERT_TRUE(site_->Usable());
  }

  // Starts the server with the static site, or with `handler` when given.
  void Start(ServerOptions options = Small(), host::net::RequestHandler handler = nullptr) {
    if (!handler) handler = [this](const HttpRequest& r) { return site_->Serve(r); };
    server_ = std::make_unique<HttpServer>(options, handler);
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
    ASSERT_NE(server_->Port(), 0);
  }

  static ServerOptions Small() {
    ServerOptions options;
    options.port = 0;
    options.maxHeaderBytes = 2048;
    options.maxBodyBytes = 100;
    options.ioThreads = 2;
    options.workerThreads = 2;
    return options;
  }

  std::uint16_t Port() const { return server_->Port(); }

  // The server still answers a plain request.
  void ExpectStillServing() {
    CurlClient client;
    auto answer = client.Get(Port(), "/index.html");
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "<html>hello</html>");
  }

  TempDir dir_{"hostnet"};
  std::unique_ptr<host::site::StaticSite> site_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, AStaticFileIsServedWithItsTypeAndHeadSendsNoBody) {
  Start();
  CurlClient client;
  auto page = client.Get(Port(), "/index.html");
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.body, "<html>hello</html>");
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.headers;

  auto css = client.Get(Port(), "/style.css?v=1");
  EXPECT_EQ(css.status, 200) << css.error;
  EXPECT_NE(css.headers.find("Content-Type: text/css"), std::string::npos) << css.headers;

  auto head = client.Get(Port(), "/sub/page.htm", true);
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.headers.find("Content-Length: 8"), std::string::npos) << head.headers;

  EXPECT_EQ(client.Get(Port(), "/sub/page%2ehtm").status, 200);
  // Another spelling of the same path is the same file.
  for (const char* spelling : {"/sub/./page.htm", "//sub//page.htm", "/./sub/page.htm"}) {
    const auto same = client.Get(Port(), spelling);
    EXPECT_EQ(same.status, 200) << spelling;
    EXPECT_EQ(same.body, "sub page") << spelling;
  }
  EXPECT_EQ(client.Get(Port(), "/missing.html").status, 404);
  EXPECT_EQ(client.Get(Port(), "/folder/").status, 404);  // a folder without an index page: never listed
  EXPECT_EQ(client.Get(Port(), "/folder").status, 301);   // sent to "/folder/", as web servers do
}

TEST_F(HttpServerTest, TwoRequestsShareOneKeptConnection) {
  Start();
  CurlClient client;
  auto first = client.Get(Port(), "/index.html");
  auto second = client.Get(Port(), "/style.css");
  ASSERT_EQ(first.status, 200) << first.error;
  ASSERT_EQ(second.status, 200) << second.error;
  EXPECT_EQ(first.newConnections, 1);
  EXPECT_EQ(second.newConnections, 0) << "the second request opened a new connection";

  // Two requests sent back to back on one raw connection are both answered, in order.
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Send("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\nGET /missing HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string body;
  EXPECT_EQ(raw.ReadStatus(&body), 200);
  EXPECT_EQ(body, "<html>hello</html>");
  EXPECT_EQ(raw.ReadStatus(), 404);
}

TEST_F(HttpServerTest, HostilePathsNeverReachAFileOutsideTheSite) {
  Start();
  const char* targets[] = {
      "/%2e%2e/secret.txt",        "/%2E%2E/secret.txt",   "/..%2fsecret.txt",       "/..%2Fsecret.txt",
      "/../secret.txt",            "/sub/../../secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt",
      "/index.html%00.txt",        "/index.html%00",       "/..%5csecret.txt",       "/link.txt",
      "/up/secret.txt",            "/%",                   "/%zz",
      "//secret.txt",              "/sub/./../secret.txt", "*",
  };
  for (const char* target : targets) {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string body;
    int status = raw.ReadStatus(&body);
    EXPECT_TRUE(status == 400 || status == 404) << target << " answered " << status;
    EXPECT_EQ(body.find(kSecret), std::string::npos) << target;
  }
  // A raw NUL in the request line is a malformed request.
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send(std::string("GET /index.html\0x HTTP/1.1\r\nHost: a\r\n\r\n", 40)));
  EXPECT_EQ(raw.ReadStatus(), 400);
  ExpectStillServing();
}

TEST_F(HttpServerTest, RequestsOverTheLimitsAreRefusedAndTheServerKeepsServing) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"huge header", "GET /index.html HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", 431},
      {"many headers", "GET /index.html HTTP/1.1\r\nHost: a\r\n" + [] {
         std::string many;
         for (int i = 0; i < 400; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }() + "\r\n", 431},
      // Far more than the socket buffers hold: the answer must survive the unread rest.
      {"header far over the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(256 * 1024, 'b') + "\r\n\r\n", 431},
      {"body far over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'x') + "\r\n0\r\n\r\n",
       413},
      {"declared body over the limit", "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST /index.html HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(0x200, 'x') + "\r\n0\r\n\r\n",
       413},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Connected());
    raw.Send(c.request);  // the server may close before taking every byte
    EXPECT_EQ(raw.ReadStatus(), c.status) << c.name;
    EXPECT_TRUE(raw.ClosedByServer()) << c.name;
  }
  // A body within the limit reaches the handler's method check.
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send("POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(raw.ReadStatus(), 405);
  ExpectStillServing();
}

TEST_F(HttpServerTest, AConnectionThatNeverEndsItsHeadIsClosed) {
  ServerOptions options = Small();
  options.headerTimeout = std::chrono::milliseconds(200);
  Start(options);
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send("GET /index.html HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(raw.ClosedByServer());
  ExpectStillServing();
}

TEST_F(HttpServerTest, TheHandlerRunsOffTheIoThreadsAndSeesTheRequest) {
  // The first request's handler waits until the second request has been handled: with the
  // handler on an I/O thread, or with requests serialised, the second never would be.
  std::promise<void> secondHandled;
  std::shared_future<void> released = secondHandled.get_future().share();
  HttpRequest seen;
  std::mutex seenMutex;
  ServerOptions options = Small();
  options.ioThreads = 1;
  Start(options, [&](const HttpRequest& request) {
    if (request.target == "/wait") {
      released.wait();
      return host::net::PlainResponse(200, "waited");
    }
    if (request.target == "/throw") throw std::runtime_error("handler fault");
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      seen = request;
    }
    secondHandled.set_value();
    HttpResponse response = host::net::PlainResponse(200, "free");
    response.headers.emplace_back("X-Handled", "yes");
    return response;
  });
  RawConnection waiting(Port());
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  RawConnection free(Port());
  ASSERT_TRUE(free.Send("POST /free?q=1 HTTP/1.1\r\nHost: b\r\nX-Raw-Name: v1\r\nContent-Length: 3\r\n\r\nabc"));
  std::string body;
  EXPECT_EQ(free.ReadStatus(&body), 200);
  EXPECT_EQ(body, "free\n");
  EXPECT_EQ(waiting.ReadStatus(&body), 200);
  EXPECT_EQ(body, "waited\n");

  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/free?q=1");
  EXPECT_EQ(seen.body, "abc");
  ASSERT_NE(seen.Header("x-raw-name"), nullptr);
  EXPECT_EQ(*seen.Header("x-raw-name"), "v1");
  ASSERT_GE(seen.headers.size(), 2u);
  EXPECT_EQ(seen.headers[1].first, "X-Raw-Name");
  EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
  EXPECT_EQ(seen.localPort, Port());

  RawConnection throwing(Port());
  ASSERT_TRUE(throwing.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(throwing.ReadStatus(), 500);
}

// The quick handler answers some requests on the I/O thread and passes the others on; answers
// on one kept connection still come in order, and a quick answer that does not keep the
// connection closes it.
TEST_F(HttpServerTest, TheQuickHandlerAnswersWhatItTakesAndPassesTheRestToTheWorkers) {
  auto answer = [](const HttpRequest& request, host::net::ResponseChannel& channel, const std::string& text, bool keep) {
    keep = keep && channel.ClientKeepsConnection();
    channel.Send(host::net::FormatResponse(host::net::PlainResponse(200, text), request.versionMinor, keep, channel.IsHead()));
    channel.Finish(keep);
  };
  server_ = std::make_unique<HttpServer>(
      Small(),
      host::net::StreamingHandler([&](HttpRequest request, host::net::ResponseChannelPtr channel,
                                      std::unique_ptr<host::net::ConnectionState>&) {
        answer(request, *channel, "worker " + request.target, true);
      }),
      host::net::QuickHandler([&](HttpRequest& request, const host::net::ResponseChannelPtr& channel) {
        if (request.target == "/throw") throw std::runtime_error("quick fault");
        if (!request.target.starts_with("/quick")) return false;
        answer(request, *channel, "quick " + request.target, request.target != "/quick-close");
        return true;
      }));
  std::string error;
  ASSERT_TRUE(server_->Start(error)) << error;

  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\nGET /slow HTTP/1.1\r\nHost: a\r\n\r\n"
                       "GET /quick2 HTTP/1.1\r\nHost: a\r\n\r\nGET /quick-close HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (const char* expected : {"quick /quick\n", "worker /slow\n", "quick /quick2\n", "quick /quick-close\n"}) {
    std::string body;
    EXPECT_EQ(raw.ReadStatus(&body), 200) << expected;
    EXPECT_EQ(body, expected);
  }
  EXPECT_TRUE(raw.ClosedByServer());

  RawConnection throwing(Port());
  ASSERT_TRUE(throwing.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(throwing.ReadStatus(), 500);
  EXPECT_TRUE(throwing.ClosedByServer());
}

// An answer far larger than the socket takes at once arrives whole and in order.
TEST_F(HttpServerTest, AnAnswerLargerThanTheSocketBufferArrivesWhole) {
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Start(Small(), [&](const HttpRequest&) { return host::net::PlainResponse(200, big); });
  CurlClient client;
  for (int round = 0; round < 2; ++round) {
    auto answer = client.Get(Port(), "/big");
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_TRUE(answer.body == big + "\n") << "round " << round << ": " << answer.body.size() << " bytes, not the ones sent";
  }
}

// Two pieces sent in one write arrive as the one answer they make, in order, whatever part of
// them the socket takes at once (the rest is joined and written by the I/O thread).
TEST_F(HttpServerTest, TwoPiecesSentTogetherArriveWholeAndInOrder) {
  struct Case {
    const char* what;
    std::size_t firstBytes, secondBytes;  // of the body: the head goes first
  };
  const Case cases[] = {
      {"both small", 3, 10},
      {"the first piece alone fills the socket", 4 * 1024 * 1024, 10},
      {"the second goes past the socket", 0, 8 * 1024 * 1024},
      {"both past the socket", 4 * 1024 * 1024, 4 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.firstBytes + c.secondBytes, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    server_ = std::make_unique<HttpServer>(
        Small(), host::net::StreamingHandler([&](HttpRequest, host::net::ResponseChannelPtr channel,
                                                 std::unique_ptr<host::net::ConnectionState>&) {
          const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                    body.substr(0, c.firstBytes);
          const bool sent = channel->SendBoth(first, std::string_view(body).substr(c.firstBytes));
          channel->Finish(sent);
        }));
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
    CurlClient client;
    for (int round = 0; round < 2; ++round) {
      auto answer = client.Get(Port(), "/both");
      EXPECT_EQ(answer.status, 200) << answer.error;
      EXPECT_TRUE(answer.body == body) << "round " << round << ": " << answer.body.size() << " bytes, not the ones sent";
      EXPECT_EQ(answer.newConnections, round == 0 ? 1 : 0);
    }
    server_->Stop();
  }
}

TEST_F(HttpServerTest, AHandlerCannotSplitTheResponseWithALineBreak) {
  Start(Small(), [](const HttpRequest&) {
    HttpResponse response = host::net::PlainResponse(200, "x");
    response.headers.emplace_back("X-Injected", "a\r\nSet-Cookie: evil=1");
    return response;
  });
  CurlClient client;
  auto answer = client.Get(Port(), "/");
  EXPECT_EQ(answer.status, 500) << answer.error;
  EXPECT_EQ(answer.headers.find("evil"), std::string::npos);
}

TEST_F(HttpServerTest, StopEndsIdleKeptConnectionsAndAPortInUseIsReported) {
  Start();
  RawConnection idle(Port());
  ASSERT_TRUE(idle.Send("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(idle.ReadStatus(), 200);

  ServerOptions taken = Small();
  taken.port = Port();
  HttpServer second(taken, [](const HttpRequest&) { return host::net::PlainResponse(200); });
  std::string error;
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find(std::to_string(Port())), std::string::npos) << error;

  server_->Stop();
  EXPECT_TRUE(idle.ClosedByServer());
  server_->Stop();

  ServerOptions bad = Small();
  bad.address = "not-an-address";
  HttpServer third(bad, [](const HttpRequest&) { return host::net::PlainResponse(200); });
  EXPECT_FALSE(third.Start(error));
  EXPECT_NE(error.find("not-an-address"), std::string::npos) << error;
}

}  // namespace

namespace {

// A body is read only when the handler asks for it: one that never does answers from the head,
// holds no body in memory and closes the connection; one that does gets it within the budget.
TEST_F(HttpServerTest, ABodyIsReadOnlyWhenTheHandlerAsksForIt) {
  ServerOptions options = Small();
  options.maxBodyBytes = 1 << 20;
  options.bodyBudgetBytes = 1 << 20;
  server_ = std::make_unique<HttpServer>(
      options, host::net::StreamingHandler([](HttpRequest request, host::net::ResponseChannelPtr channel,
                                              std::unique_ptr<host::net::ConnectionState>&) {
        auto answer = [request, channel](const std::string& text) {
          const bool keep = channel->ClientKeepsConnection();
          channel->Send(host::net::FormatResponse(host::net::PlainResponse(200, text), request.versionMinor, keep, false));
          channel->Finish(keep);
        };
        if (request.target != "/read") return answer("pending=" + std::to_string(request.bodyPending));
        channel->ReadBody([answer](host::net::ReceivedBody body) { answer("read=" + body.bytes); });
      }));
  std::string error;
  ASSERT_TRUE(server_->Start(error)) << error;

  RawConnection ignored(Port());
  ASSERT_TRUE(ignored.Send("POST /head HTTP/1.1\r\nHost: a\r\nContent-Length: 600000\r\n\r\n"));
  std::string body;
  EXPECT_EQ(ignored.ReadStatus(&body), 200);
  EXPECT_EQ(body, "pending=1\n");
  EXPECT_TRUE(ignored.ClosedByServer());
  EXPECT_EQ(server_->Counters().peakBodyBytesHeld, 0u);

  RawConnection reading(Port());
  ASSERT_TRUE(reading.Send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET /head HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(reading.ReadStatus(&body), 200);
  EXPECT_EQ(body, "read=hello\n");
  EXPECT_EQ(reading.ReadStatus(&body), 200) << "a read body keeps the connection";
  EXPECT_EQ(body, "pending=0\n");
  EXPECT_EQ(server_->Counters().peakBodyBytesHeld, 5u);
  // The share comes back once the handler has let go of the body.
  for (int i = 0; i < 200 && server_->Counters().bodyBytesHeld != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->Counters().bodyBytesHeld, 0u);
}

}  // namespace

namespace {

// After a worker's answer a kept connection waits for the client's next request without the
// worker telling the loop: whatever comes next, however it comes, is served or ends the
// connection as before.
TEST_F(HttpServerTest, AKeptConnectionAfterAWorkersAnswerServesWhatComesNext) {
  const struct Case {
    const char* name;
    const char* firstTarget;          // "/close": the answer closes the connection
    std::vector<std::string> pieces;  // the next request as the client sends it
    int nextStatus;                   // 0: the server closes the connection instead
    std::chrono::milliseconds keepAlive{15000};
  } cases[] = {
      {"the next head whole", "/a", {"GET /b HTTP/1.1\r\nHost: a\r\n\r\n"}, 200},
      {"the next head in pieces", "/a", {"GET /b HT", "TP/1.1\r\nHo", "st: a\r\n\r\n"}, 200},
      {"a next head over the limit", "/a", {"GET /b HTTP/1.1\r\nX: " + std::string(3000, 'x') + "\r\n\r\n"}, 431},
      {"an answer that closes", "/close", {}, 0},
      {"no next request within the keep-alive time", "/a", {}, 0, std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    ServerOptions options = Small();
    options.ioThreads = 1;
    options.keepAlive = c.keepAlive;
    Start(options, [](const HttpRequest& request) {
      HttpResponse response = host::net::PlainResponse(200, request.target);
      response.close = request.target == "/close";
      return response;
    });
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Send(std::string("GET ") + c.firstTarget + " HTTP/1.1\r\nHost: a\r\n\r\n")) << c.name;
    std::string body;
    EXPECT_EQ(raw.ReadStatus(&body), 200) << c.name;
    EXPECT_EQ(body, std::string(c.firstTarget) + "\n") << c.name;
    for (const std::string& piece : c.pieces) ASSERT_TRUE(raw.Send(piece)) << c.name;
    if (c.nextStatus != 0) {
      EXPECT_EQ(raw.ReadStatus(&body), c.nextStatus) << c.name;
      if (c.nextStatus == 200) EXPECT_EQ(body, "/b\n") << c.name;
    } else {
      EXPECT_TRUE(raw.ClosedByServer()) << c.name;
    }
    server_->Stop();
  }
}

// An answer still being made when the server stops goes out whole, and its connection, kept
// otherwise, closes after it; Stop waits for it.
TEST_F(HttpServerTest, AnAnswerInFlightWhenTheServerStopsGoesOutAndItsConnectionCloses) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions options = Small();
  options.ioThreads = 1;
  Start(options, [&](const HttpRequest&) {
    entered.set_value();
    released.wait();
    return host::net::PlainResponse(200, "late");
  });
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send("GET /late HTTP/1.1\r\nHost: a\r\n\r\n"));
  entered.get_future().wait();
  std::thread stopper([&] { server_->Stop(); });
  release.set_value();
  std::string body;
  EXPECT_EQ(raw.ReadStatus(&body), 200);
  EXPECT_EQ(body, "late\n");
  EXPECT_TRUE(raw.ClosedByServer());
  stopper.join();
}

// Without a number of its own the server has as many places as the file limit leaves room for.
TEST_F(HttpServerTest, ThePlacesFollowTheFileLimitUnlessGiven) {
  ServerOptions options = Small();
  options.maxConnections = 0;
  Start(options);
  EXPECT_EQ(server_->Counters().capacity,
            host::net::ConnectionCapacity(host::net::OpenFileLimit(), host::net::kFileReserve));
  server_.reset();
  options.maxConnections = 16;
  Start(options);
  EXPECT_EQ(server_->Counters().capacity, 16u);
}

// One client address holds at most its share of the places: by default a quarter of them and at
// most 256, so that under a low file limit (a hard limit of 512 leaves 256 places) one address's
// slow heads leave three quarters of the places to the others. A connection past the share is
// closed at once, unanswered, while another address is served.
TEST_F(HttpServerTest, OneAddressHoldsAtMostAQuarterOfThePlaces) {
  struct Case {
    const char* what;
    std::uint64_t fileLimit;  // the soft limit of open files while the server starts; 0: as it is
    std::size_t maxConnections;
    std::size_t perAddress;
    std::size_t places;
    std::size_t share;
    bool fill;  // fill the share from one address and check the next connection is refused
  };
  const Case cases[] = {
      {"hard file limit of 512", 512, 0, host::net::kShareOfThePlaces, 256, 64, true},
      {"16 places", 0, 16, host::net::kShareOfThePlaces, 16, 4, true},
      {"2 places", 0, 2, host::net::kShareOfThePlaces, 2, 1, true},
      {"many places", 0, 80000, host::net::kShareOfThePlaces, 80000, 256, false},
      {"a share given", 0, 16, 10, 16, 10, true},
      {"no share", 0, 16, 0, 16, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options = Small();
    options.maxConnections = c.maxConnections;
    options.maxConnectionsPerAddress = c.perAddress;
    options.headerTimeout = std::chrono::minutes(10);
    if (c.fileLimit != 0) {
      // The process's soft limit, lowered while the server starts (it reads the limit then).
      rlimit before{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
      if (before.rlim_max != RLIM_INFINITY && before.rlim_max < c.fileLimit) continue;
      rlimit lowered = before;
      lowered.rlim_cur = c.fileLimit;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
      Start(options);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    } else {
      Start(options);
    }
    ASSERT_TRUE(server_);
    EXPECT_EQ(server_->Counters().capacity, c.places);
    EXPECT_EQ(server_->Counters().addressShare, c.share);
    if (c.fill) {
      // The share's slow heads from 127.0.0.1, each accepted (counted open) before the next.
      std::vector<std::unique_ptr<RawConnection>> slow;
      for (std::size_t i = 0; i < c.share; ++i) {
        slow.push_back(std::make_unique<RawConnection>(Port()));
        ASSERT_TRUE(slow.back()->Send("GET /index.html HTTP/1.1\r\nHost: a\r\n")) << i;  // never ended
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server_->Counters().openConnections != c.share && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(server_->Counters().openConnections, c.share);
      // One more of that address is closed at once, without a word.
      RawConnection more(Port());
      ASSERT_TRUE(more.Send("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"));
      std::string rest;
      EXPECT_TRUE(more.ClosedByServer(&rest));
      EXPECT_EQ(rest, "");
      EXPECT_EQ(server_->Counters().refusedConnections, 1u);
      // Another address is served while the share stays held.
      CurlClient other;
      other.BindTo("127.0.0.2");
      auto answer = other.Get(Port(), "/index.html");
      EXPECT_EQ(answer.status, 200) << answer.error;
    }
    server_.reset();
  }
}

// Past three quarters of the places, a connection that has not sent its first whole head gets
// the short head time-out, also one accepted before the pressure began, while a client that
// sends its request at once is served as usual.
TEST_F(HttpServerTest, UnderPressureAHeadThatNeverEndsIsClosedSoonAndAWholeOneIsServed) {
  ServerOptions options = Small();
  options.maxConnections = 16;  // the pressure begins past 12
  options.headerTimeout = std::chrono::minutes(10);
  options.pressureHeaderTimeout = std::chrono::milliseconds(300);
  Start(options);
  const std::string partial = "GET /index.html HTTP/1.1\r\nHost: a\r\n";  // never ended
  std::vector<std::unique_ptr<RawConnection>> slow;
  auto openSlow = [&] {
    slow.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(slow.back()->Send(partial));
  };
  auto waitOpen = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->Counters().openConnections != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server_->Counters().openConnections == count;
  };
  for (int i = 0; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(openSlow());
  ASSERT_TRUE(waitOpen(12));
  ASSERT_NO_FATAL_FAILURE(openSlow());  // the 13th: pressure

  RawConnection whole(Port());
  ASSERT_TRUE(whole.Send("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string body;
  EXPECT_EQ(whole.ReadStatus(&body), 200);
  EXPECT_EQ(body, "<html>hello</html>");

  // Each slow head is closed unanswered, long before the head time-out (RawConnection waits at
  // most 10 seconds).
  for (std::size_t i = 0; i < slow.size(); ++i) {
    std::string rest;
    EXPECT_TRUE(slow[i]->ClosedByServer(&rest)) << i;
    EXPECT_EQ(rest, "") << i;
  }
  ASSERT_TRUE(waitOpen(1));  // the served client's kept connection stays
  ExpectStillServing();
}

}  // namespace

namespace {

// A head with a folded line (after the request line, a line that starts with a blank or a tab:
// obs-fold) is answered 400 and its connection closed, whatever the request and wherever the
// fold is, and the handler sees nothing of it: the parser would join the fold to the line above,
// and a name or a value a fold moved ("&\r\n URL=...", "&pass\r\n word=...") would reach the
// modules and their logs as the client never wrote it. A fold that arrives before the head's end
// is refused at once (the server's head time-out is far off here).
TEST_F(HttpServerTest, AFoldedHeadIsRefusedAndNothingOfItReachesTheHandler) {
  std::atomic<int> handled{0};
  ServerOptions options = Small();
  options.headerTimeout = std::chrono::minutes(10);
  Start(options, [&](const HttpRequest& request) {
    ++handled;
    return site_->Serve(request);
  });
  const std::string get = "GET /index.html HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the folded request as the client sends it
    std::string before = {};          // a request served first on the same connection
  };
  const Case cases[] = {
      {"a value folded with a blank", {get + "X-Note: one\r\n two\r\n\r\n"}},
      {"a value folded with a tab", {get + "X-Note: one\r\n\ttwo\r\n\r\n"}},
      {"the first header line folded", {"GET /index.html HTTP/1.1\r\n Host: a\r\n\r\n"}},
      {"an address moved by a fold",
       {get + "Referer: http://a/owa/?cmd=viewattachment&\r\n URL=aHR0cDovL2EvP3Bhc3N3b3JkPU1LQTE2\r\n\r\n"}},
      {"a parameter name split by a fold", {get + "Referer: http://a/owa/?x=1&pass\r\n word=MKA16\r\n\r\n"}},
      {"a fold after the last header, before the blank line", {get + " \r\n\r\n"}},
      {"a tab alone after the last header", {get + "\t\r\n\r\n"}},
      {"several folds", {get + "X-A: 1\r\n 2\r\n 3\r\nX-B: 4\r\n\t5\r\n\r\n"}},
      {"the fold in a piece of its own", {get + "X-Note: one\r\n", " two\r\n", "\r\n"}},
      {"a fold before the head has ended", {get + "X-Note: one\r\n two"}},
      {"HEAD", {"HEAD /index.html HTTP/1.1\r\nHost: a\r\nX-Note: one\r\n two\r\n\r\n"}},
      {"HTTP/1.0", {"GET /index.html HTTP/1.0\r\nX-Note: one\r\n two\r\n\r\n"}},
      {"a missing file", {"GET /missing.html HTTP/1.1\r\nHost: a\r\nX-Note: one\r\n two\r\n\r\n"}},
      {"a body of announced length",
       {"POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Note: one\r\n two\r\n\r\nhello"}},
      {"a folded length", {"POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 5\r\n\r\nhello"}},
      {"a chunked body", {"POST /index.html HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}},
      {"a request sent ahead after the folded one",
       {get + "X-Note: one\r\n two\r\n\r\nGET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"}},
      {"a kept connection's second request", {get + "X-Note: one\r\n two\r\n\r\n"}, get + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Connected());
    if (!c.before.empty()) {
      ASSERT_TRUE(raw.Send(c.before));
      EXPECT_EQ(raw.ReadStatus(), 200);
    }
    for (const std::string& piece : c.pieces) raw.Send(piece);  // the server may close before the last
    EXPECT_EQ(raw.ReadStatus(), 400);
    std::string rest;
    EXPECT_TRUE(raw.ClosedByServer(&rest));
    EXPECT_EQ(rest, "") << "nothing more is answered on the connection";
    EXPECT_EQ(handled.load(), c.before.empty() ? 0 : 1);
  }
  ExpectStillServing();
}

// Blanks and tabs inside a header's value, or between its colon and its value, are no fold: the
// request is served, the value as sent (its blanks around it trimmed).
TEST_F(HttpServerTest, BlanksInsideAHeaderValueAreNoFold) {
  std::mutex seenMutex;
  std::vector<std::pair<std::string, std::string>> seen;
  Start(Small(), [&](const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen = request.headers;
    return host::net::PlainResponse(200, "served");
  });
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send("GET /a HTTP/1.1\r\nHost: a\r\nX-Note: one  two\tthree \r\nX-Tab:\t \tv\r\nX-Empty:\r\n\r\n"));
  std::string body;
  EXPECT_EQ(raw.ReadStatus(&body), 200);
  EXPECT_EQ(body, "served\n");
  std::lock_guard<std::mutex> lock(seenMutex);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "a"}, {"X-Note", "one  two\tthree"}, {"X-Tab", "v"}, {"X-Empty", ""}};
  EXPECT_EQ(seen, expected);
}

}  // namespace

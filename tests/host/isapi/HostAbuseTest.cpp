// isapi-host under hostile clients, over loopback with bounded counts: a request refused on its
// head never has its body buffered, bodies share one budget, connections over the limit wait
// their turn, and a cached login is answered while wrong ones wait for their password check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/isapi/IsapiHost.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/host/TestLogin.h"

namespace {

using quodeck::test::host::CurlAnswer;
using quodeck::test::host::CurlClient;
using quodeck::test::host::HostFixture;
using quodeck::test::host::RawConnection;
using quodeck::test::host::TestLogin;

const std::string kOpen = "/X-Quodeck/Quodeck.srf";
const std::string kSecure = "/X-Quodeck/secure/Quodeck.srf";

std::string Elements(const std::string& limits) {
  return "<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION "' root='xroot'/></extensions>"
         "<authentication><path prefix='/X-Quodeck/secure' scheme='basicUsers' usersFile='users' realm='Test'/></authentication>"
         "<limits " + limits + "/>"
         "<testing clock='manual'/>";
}

class HostAbuseTest : public ::testing::Test {
 protected:
  void Start(const std::string& limits) {
    fixture_.Dir().MakeDir("xroot");
    host::isapi::HostModules modules;
    // "Basic cached" is answered at once; wrong logins wait in their check while the test holds them.
    modules.makeLogin = TestLogin::Maker({.quick = true}, &login_);
    std::string error;
    ASSERT_TRUE(fixture_.Start(Elements(limits), error, modules)) << error;
  }

  std::uint16_t Port() { return fixture_.Port(); }

  // A number from the testing stats; -1 when they do not name it.
  long Stat(const std::string& name) {
    CurlClient client;
    if (!statsFrom_.empty() && !statsClient_) {
      statsClient_ = std::make_unique<CurlClient>();
      statsClient_->BindTo(statsFrom_);
    }
    const std::string body = (statsClient_ ? *statsClient_ : client).Get(Port(), "/__isapi-host/stats").body;
    const std::size_t at = body.find("\n" + name + "=");
    return at == std::string::npos ? -1L : std::atol(body.c_str() + at + name.size() + 2);
  }

  // Waits (bounded) until the stat `name` is `value`.
  bool WaitStat(const std::string& name, long value) {
    for (int i = 0; i < 400; ++i) {
      if (Stat(name) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  HostFixture fixture_;
  TestLogin* login_ = nullptr;
  // With statsFrom_ set, Stat asks from that loopback address over one kept connection.
  std::string statsFrom_;
  std::unique_ptr<CurlClient> statsClient_;
};

// The head alone decides: a client that announces a large body and sends none of it is
// answered 401 at once, and the connection closes (the body is not waited for).
TEST_F(HostAbuseTest, ARequestThatNeedsALoginIsRefusedFromItsHead) {
  ASSERT_NO_FATAL_FAILURE(Start("maxBodyBytes='16777216' headerTimeoutSeconds='60'"));
  for (const char* framing : {"Content-Length: 8388608\r\n", "Transfer-Encoding: chunked\r\n"}) {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send("POST " + kSecure + "?do=read HTTP/1.1\r\nHost: a\r\n" + framing + "\r\n"));
    EXPECT_EQ(raw.ReadStatus(), 401) << framing;
    EXPECT_TRUE(raw.ClosedByServer()) << framing;
  }
  // "100 Continue" is sent only for a body that is going to be read.
  RawConnection asking(Port());
  ASSERT_TRUE(asking.Send("POST " + kSecure + "?do=read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(asking.ReadStatus(), 401);
}

// A few clients send large bodies without credentials at once: each gets its 401 and none of
// the bodies is held in memory; an allowed body is read and its share given back afterwards.
TEST_F(HostAbuseTest, LargeBodiesWithoutALoginAreNeverBuffered) {
  ASSERT_NO_FATAL_FAILURE(Start("maxBodyBytes='16777216'"));
  const std::string body(8 * 1024 * 1024, 'b');
  constexpr int kClients = 4;
  std::vector<CurlAnswer> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      CurlClient client;
      answers[i] = client.Post(Port(), kSecure + "?do=read", body);
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    // The server may close while curl is still sending: curl then reports the send failure.
    if (answers[i].error.empty()) {
      EXPECT_EQ(answers[i].status, 401) << i;
    }
  }
  EXPECT_EQ(Stat("peakBodyBytesHeld"), 0) << "a refused request's body was buffered";

  CurlClient allowed;
  CurlAnswer read = allowed.Post(Port(), kSecure + "?do=read", "hello", false, {"Authorization: Basic cached"});
  EXPECT_EQ(read.status, 200) << read.error;
  EXPECT_EQ(read.body.rfind("total=5 available=5 read=5 ", 0), 0u) << read.body;
  EXPECT_EQ(Stat("peakBodyBytesHeld"), 5);
  EXPECT_TRUE(WaitStat("bodyBytesHeld", 0));
}

// Bodies being received share one budget: a body with no room left is answered 503 at once,
// and the room comes back when the body that held it is done.
TEST_F(HostAbuseTest, ABodyTheBudgetHasNoRoomForIs503) {
  ASSERT_NO_FATAL_FAILURE(Start("maxBodyBytes='150000' bodyBudgetBytes='200000'"));
  RawConnection first(Port());
  ASSERT_TRUE(first.Send("POST " + kOpen + "?do=read HTTP/1.1\r\nHost: a\r\nContent-Length: 150000\r\n\r\n" +
                         std::string(1000, 'a')));
  ASSERT_TRUE(WaitStat("bodyBytesHeld", 150000));

  RawConnection second(Port());
  ASSERT_TRUE(second.Send("POST " + kOpen + "?do=read HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n"));
  EXPECT_EQ(second.ReadStatus(), 503);
  EXPECT_TRUE(second.ClosedByServer());

  ASSERT_TRUE(first.Send(std::string(149000, 'a')));
  std::string answer;
  EXPECT_EQ(first.ReadStatus(&answer), 200);
  EXPECT_NE(answer.find("total=150000"), std::string::npos) << answer;
  EXPECT_TRUE(WaitStat("bodyBytesHeld", 0));

  CurlClient client;
  EXPECT_EQ(client.Post(Port(), kOpen + "?do=read", std::string(60000, 'c')).status, 200);
}

// With the limit reached, further clients wait in the listen queue: they are served once
// connections end, never more than the limit at once.
TEST_F(HostAbuseTest, ConnectionsOverTheLimitWaitTheirTurn) {
  // One address (the test's) may hold every place here.
  ASSERT_NO_FATAL_FAILURE(Start("maxConnections='2' maxConnectionsPerAddress='2'"));
  // Two kept connections fill the limit (each answered, so each was accepted).
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(kept.back()->Send("GET " + kOpen + "?do=rawlen HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(kept.back()->ReadStatus(), 200);
  }
  constexpr int kWaiting = 3;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(waiting.back()->Connected());  // the system completes the handshake: queued
    ASSERT_TRUE(waiting.back()->Send("GET /__isapi-host/stats HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  }
  kept.clear();  // the two end: the waiting ones are served in turn
  for (int i = 0; i < kWaiting; ++i) {
    std::string stats;
    ASSERT_EQ(waiting[i]->ReadStatus(&stats), 200) << i;
    const std::size_t at = stats.find("peakConnections=");
    ASSERT_NE(at, std::string::npos) << stats;
    EXPECT_LE(std::atol(stats.c_str() + at + 16), 2) << "more connections than the limit were served at once";
    // A client closes once answered: until it does, the server's lingering close holds the
    // connection's place (up to the header timeout), and the next one would wait that long.
    waiting[i].reset();
  }
}

// One client address holds at most its share of the connection places: its slow heads beyond
// the share are closed at once, unanswered, so another address (a signed-in user) is served at
// once instead of waiting in the listen queue behind them; a place comes back when one of its
// connections ends.
TEST_F(HostAbuseTest, OneAddressHoldsOnlyItsShareOfTheConnections) {
  ASSERT_NO_FATAL_FAILURE(Start("maxConnections='6' maxConnectionsPerAddress='2'"));
  statsFrom_ = "127.0.0.3";
  constexpr int kSlow = 10;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(slow.back()->Connected()) << i;
    ASSERT_TRUE(slow.back()->Send("GET " + kOpen + "?do=rawlen HTTP/1.1\r\nHost: a\r\n")) << i;  // a head never ended
  }
  ASSERT_TRUE(WaitStat("refusedConnections", kSlow - 2));
  EXPECT_EQ(Stat("openConnections"), 3);  // the share, and the stats' own connection
  // Those past the share were closed without a word.
  int closed = 0;
  for (int i = 2; i < kSlow; ++i) {
    std::string rest;
    closed += slow[i]->ClosedByServer(&rest) && rest.empty();
  }
  EXPECT_EQ(closed, kSlow - 2);

  // A signed-in user of another address is answered while the share stays held.
  {
    CurlClient user;
    user.BindTo("127.0.0.2");
    user.SetTimeout(5);
    const CurlAnswer answer = user.GetWith(Port(), kSecure + "?do=token", {"Authorization: Basic cached"});
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "token=TESTDOM\\tester thread=TESTDOM\\tester");
  }  // the user's kept connection ends
  RawConnection more(Port());
  ASSERT_TRUE(more.Send("GET " + kOpen + "?do=rawlen HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(more.ClosedByServer(&rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(WaitStat("refusedConnections", kSlow - 1));

  // The address's connections end: its places are free again.
  slow.clear();
  ASSERT_TRUE(WaitStat("openConnections", 1));
  RawConnection again(Port());
  ASSERT_TRUE(again.Send("GET " + kOpen + "?do=rawlen HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(again.ReadStatus(), 200);
  EXPECT_EQ(Stat("refusedConnections"), kSlow - 1);
}

// Many wrong logins wait for their password check at once; a cached login is still answered
// (the checks run on the login pool, not on the workers that serve requests).
TEST_F(HostAbuseTest, ACachedLoginIsAnsweredWhileWrongOnesWaitForTheirCheck) {
  ASSERT_NO_FATAL_FAILURE(Start("workerThreads='2'"));
  login_->Hold();
  constexpr int kWrong = 12;
  std::vector<CurlAnswer> wrong(kWrong);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kWrong; ++i) {
    guessers.emplace_back([&, i] {
      CurlClient client;
      wrong[i] = client.GetWith(Port(), kSecure + "?do=token", {"Authorization: Basic wrong" + std::to_string(i)});
    });
  }
  ASSERT_TRUE(login_->WaitChecking(2));
  CurlClient cached;
  cached.SetTimeout(15);
  CurlAnswer answer = cached.GetWith(Port(), kSecure + "?do=token", {"Authorization: Basic cached"});
  login_->Release();
  for (std::thread& guesser : guessers) guesser.join();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "token=TESTDOM\\tester thread=TESTDOM\\tester");
  for (int i = 0; i < kWrong; ++i) EXPECT_EQ(wrong[i].status, 401) << i << " " << wrong[i].error;
}

// The login pool's queue is bounded: with every check thread busy and the queue full, a login
// that needs a check is answered 503 at once, and the queue drains normally afterwards.
TEST_F(HostAbuseTest, AFullLoginQueueIsAnswered503AtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start("loginThreads='1' loginQueue='1'"));
  login_->Hold();
  CurlAnswer first;
  std::thread running([&] { first = CurlClient().GetWith(Port(), kSecure, {"Authorization: Basic wrong-a"}); });
  ASSERT_TRUE(login_->WaitChecking(1));
  // Of the next two, one waits in the queue and the other finds no room: answered at once,
  // while the checks are still held.
  std::vector<CurlAnswer> next(2);
  std::atomic<int> answered{0};
  std::atomic<int> firstAnswered{-1};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 2; ++i) {
    guessers.emplace_back([&, i] {
      next[i] = CurlClient().GetWith(Port(), kSecure, {"Authorization: Basic wrong-" + std::to_string(i)});
      int none = -1;
      firstAnswered.compare_exchange_strong(none, i);
      ++answered;
    });
  }
  for (int i = 0; i < 800 && answered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const int early = firstAnswered.load();
  login_->Release();
  running.join();
  for (std::thread& guesser : guessers) guesser.join();
  ASSERT_NE(early, -1) << "no login was answered while the checks were held";
  EXPECT_EQ(next[early].status, 503);
  EXPECT_EQ(next[1 - early].status, 401);
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(CurlClient().GetWith(Port(), kSecure + "?do=token", {"Authorization: Basic good"}).status, 200);
}

}  // namespace

// One request's answer without sockets: a recording channel stands for the client and a recording
// filter connection for the filters. Heads are framed by the host, every block passes the raw-data
// notification and goes out as the filter left it, and the request ends once.
#include "host/isapi/HostRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/eventlog/EventLog.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"

namespace {

using host::isapi::FilterOutcome;
using host::isapi::FilterRequestHost;
using host::isapi::HostRequest;
using host::isapi::HostStats;
using host::isapi::RequestFacts;
using host::isapi::RequestHead;
using host::isapi::ResponseHead;

class RecordingChannel : public host::net::ResponseChannel {
 public:
  bool Send(std::string_view bytes) override {
    if (gone) return false;
    sent.emplace_back(bytes);
    return true;
  }
  void Finish(bool keep) override {
    ++finishes;
    kept = keep;
  }
  bool ClientKeepsConnection() const override { return true; }
  bool IsHead() const override { return false; }
  void ReadBody(std::function<void(host::net::ReceivedBody)> done) override { done({}); }

  std::vector<std::string> sent;
  int finishes = 0;
  bool kept = false;
  bool gone = false;
};

class RecordingFilters : public host::isapi::FilterConnection {
 public:
  FilterOutcome PreprocHeaders(FilterRequestHost&, RequestHead&) override { return Note("preproc"); }
  FilterOutcome AuthComplete(FilterRequestHost&, RequestHead&) override { return Note("auth"); }
  FilterOutcome SendResponse(FilterRequestHost&, ResponseHead& head) override {
    head.headers.emplace_back("X-Filter", "seen");
    return Note("response " + std::to_string(head.status));
  }
  FilterOutcome SendRawData(FilterRequestHost& host, std::string& block) override {
    if (writeClient) writeClient(host, block);
    if (rewrite) rewrite(block);
    return Note("raw " + std::to_string(block.size()));
  }
  void EndOfRequest(FilterRequestHost&) override { Note("end"); }
  std::string TakeAddedResponseHeaders() override { return std::exchange(added, std::string()); }

  FilterOutcome Note(const std::string& what) {
    events.push_back(what);
    return FilterOutcome::Continue;
  }

  std::vector<std::string> events;
  std::string added = "X-Added: 1\r\n";
  std::function<void(std::string&)> rewrite;
  std::function<void(FilterRequestHost&, const std::string&)> writeClient;  // writes at a block
};

struct Harness {
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  RecordingFilters filters;
  HostStats stats;
  HostRequest request{RequestFacts{}, channel, &filters, stats};

  std::string Wire() const {
    std::string all;
    for (const std::string& block : channel->sent) all += block;
    return all;
  }
};

TEST(HostRequestTest, AHeadAndItsBodyPassTheFiltersInOrderAndTheLengthKeepsTheConnection) {
  Harness h;
  ResponseHead head{200, "OK", {{"Content-Length", "5"}, {"Connection", "keep-alive"}}};
  ASSERT_TRUE(h.request.SendHead(head));
  ASSERT_TRUE(h.request.SendBody("he"));
  ASSERT_TRUE(h.request.SendBody("llo"));
  h.request.Complete();
  h.request.Complete();  // once only
  std::string wire = h.Wire();
  EXPECT_EQ(wire.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(wire.find("X-Filter: seen\r\n"), std::string::npos);
  EXPECT_NE(wire.find("X-Added: 1\r\n"), std::string::npos);
  EXPECT_EQ(wire.find("Connection:"), std::string::npos);
  EXPECT_EQ(wire.substr(wire.size() - 9), "\r\n\r\nhello");
  ASSERT_EQ(h.filters.events.size(), 5u);
  EXPECT_EQ(h.filters.events[0], "response 200");
  EXPECT_EQ(h.filters.events[1].rfind("raw ", 0), 0u);
  EXPECT_EQ(h.filters.events[2], "raw 2");
  EXPECT_EQ(h.filters.events[3], "raw 3");
  EXPECT_EQ(h.filters.events[4], "end");
  EXPECT_EQ(h.channel->finishes, 1);
  EXPECT_TRUE(h.channel->kept);
  bool already = false;
  EXPECT_FALSE(h.request.SendHead(head, &already));
  EXPECT_TRUE(already);
}

TEST(HostRequestTest, ABlockGoesOutAsTheFilterLeftItAndAnEmptiedOneIsWithheld) {
  Harness h;
  h.filters.rewrite = [](std::string& block) {
    if (block == "secret") block.clear();
    if (block == "abc") block = "XYZ!";
  };
  ASSERT_TRUE(h.request.WriteRaw("HTTP/1.1 200 OK\r\n\r\nabc"));
  ASSERT_TRUE(h.request.WriteRaw("secret"));
  h.request.Complete();
  std::string wire = h.Wire();
  EXPECT_EQ(wire.substr(wire.size() - 8), "\r\n\r\nXYZ!");
  EXPECT_EQ(wire.find("secret"), std::string::npos);
  // No length: the end of the body is the close.
  EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos);
  EXPECT_FALSE(h.channel->kept);
}

TEST(HostRequestTest, ARawHeadIsReadAcrossWritesAndABodyShortOfItsLengthCloses) {
  Harness h;
  ASSERT_TRUE(h.request.WriteRaw("HTTP/1.1 404 Gone Away\r\nContent-Le"));
  EXPECT_TRUE(h.channel->sent.empty());
  ASSERT_TRUE(h.request.WriteRaw("ngth: 10\r\n\r\nshort"));
  h.request.Complete();
  EXPECT_EQ(h.Wire().substr(0, 27), "HTTP/1.1 404 Gone Away\r\nCon");
  EXPECT_FALSE(h.channel->kept);
}

TEST(HostRequestTest, NothingWrittenIsAnEmptyAnswerAndABrokenHeadIsAFailure) {
  Harness empty;
  empty.request.Complete(204);
  EXPECT_EQ(empty.Wire().substr(0, 25), "HTTP/1.1 204 No Content\r\n");
  EXPECT_NE(empty.Wire().find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(empty.channel->kept);

  Harness broken;
  EXPECT_FALSE(broken.request.WriteRaw("HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"));
  broken.request.Complete();
  EXPECT_EQ(broken.Wire().substr(0, 35), "HTTP/1.1 500 Internal Server Error\r");
  EXPECT_FALSE(broken.channel->kept);

  Harness half;
  half.request.WriteRaw("HTTP/1.1 200 OK\r\nX: 1\r\n");
  half.request.Complete();
  EXPECT_EQ(half.Wire().substr(0, 12), "HTTP/1.1 500");
}

// With no filter to see the blocks, a module's raw head leaves with the first body bytes in one
// write (written with it or after it), and the body is not sent for HEAD.
TEST(HostRequestTest, WithoutFiltersARawHeadLeavesWithTheFirstBodyBytesInOneWrite) {
  class HeadAwareChannel : public RecordingChannel {
   public:
    bool IsHead() const override { return head; }
    bool head = false;
  };
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    bool headRequest;
    std::size_t sends;
    std::string body;  // what follows the head on the wire
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"head and body in one write", {head + "hello"}, false, 1, "hello"},
      {"the head split over two writes, the body with its end", {head.substr(0, 20), head.substr(20) + "hello"}, false, 1, "hello"},
      {"the head alone, then the body", {head, "hello"}, false, 1, "hello"},
      {"the head alone, then the body in two", {head, "hel", "lo"}, false, 2, "hello"},
      {"HEAD: the body stays back", {head + "hello"}, true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = std::make_shared<HeadAwareChannel>();
    channel->head = c.headRequest;
    HostStats stats;
    HostRequest request{RequestFacts{}, channel, nullptr, stats};
    for (const std::string& bytes : c.writes) ASSERT_TRUE(request.WriteRaw(bytes));
    request.Complete();
    std::string wire;
    for (const std::string& block : channel->sent) wire += block;
    EXPECT_EQ(channel->sent.size(), c.sends);
    const std::size_t end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << wire;
    EXPECT_EQ(wire.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(wire.substr(end + 4), c.body);
    EXPECT_TRUE(channel->kept);
  }
  // A head sent alone and no body after it leaves when the request ends.
  auto channel = std::make_shared<RecordingChannel>();
  HostStats stats;
  HostRequest request{RequestFacts{}, channel, nullptr, stats};
  ASSERT_TRUE(request.SendHead(ResponseHead{204, "No Content", {{"Content-Length", "0"}}}));
  EXPECT_TRUE(channel->sent.empty());
  request.Complete();
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0].substr(0, 25), "HTTP/1.1 204 No Content\r\n");
  EXPECT_TRUE(channel->kept);
}

// With filters, each block still passes them on its own, but a head leaves with the first body
// bytes the filters leave (or at the end) in one write, and what a filter writes to the client
// meanwhile goes after the head.
TEST(HostRequestTest, WithFiltersAHeadLeavesWithTheFirstBodyBlockInOneWrite) {
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
    std::string withheld;  // a block the filter empties
    std::string writeAt;   // the block at which the filter writes "[mine]" to the client
    std::vector<std::string> tails;  // what each write ends with
  };
  const Case cases[] = {
      {"a body in one block", {"hello"}, "", "", {"\r\n\r\nhello"}},
      {"a body in two blocks", {"he", "llo"}, "", "", {"\r\n\r\nhe", "llo"}},
      {"the first block withheld", {"he", "llo"}, "he", "", {"\r\n\r\nllo"}},
      {"a filter's write at the first block", {"he", "llo"}, "", "he", {"\r\n\r\n[mine]", "he", "llo"}},
      {"a filter's write at the second block", {"he", "llo"}, "", "llo", {"\r\n\r\nhe", "[mine]", "llo"}},
      {"no body", {}, "", "", {"\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.filters.rewrite = [&](std::string& block) {
      if (block == c.withheld) block.clear();
    };
    h.filters.writeClient = [&](FilterRequestHost& host, const std::string& block) {
      if (block == c.writeAt) host.WriteDirect("[mine]", 6);
    };
    // The head frames what goes out, the filter's write included: bytes past it would be dropped.
    std::size_t length = c.writeAt.empty() ? 0 : 6;
    for (const std::string& body : c.bodies) length += body == c.withheld ? 0 : body.size();
    ASSERT_TRUE(h.request.SendHead(ResponseHead{200, "OK", {{"Content-Length", std::to_string(length)}}}));
    EXPECT_TRUE(h.channel->sent.empty());
    for (const std::string& body : c.bodies) ASSERT_TRUE(h.request.SendBody(body));
    h.request.Complete();
    ASSERT_EQ(h.channel->sent.size(), c.tails.size());
    EXPECT_EQ(h.channel->sent[0].substr(0, 17), "HTTP/1.1 200 OK\r\n");
    for (std::size_t i = 0; i < c.tails.size(); ++i) {
      const std::string& sent = h.channel->sent[i];
      ASSERT_GE(sent.size(), c.tails[i].size());
      EXPECT_EQ(sent.substr(sent.size() - c.tails[i].size()), c.tails[i]);
    }
    // The filters saw the head and each body block on its own.
    ASSERT_EQ(h.filters.events.size(), c.bodies.size() + 3);
    EXPECT_EQ(h.filters.events[1].rfind("raw ", 0), 0u);
    EXPECT_EQ(h.filters.events.back(), "end");
  }
}

TEST(HostRequestTest, AClientGoneMakesWritesFailAndTheRequestStillEndsOnce) {
  Harness h;
  h.channel->gone = true;
  EXPECT_FALSE(h.request.WriteRaw("HTTP/1.1 200 OK\r\n\r\nbody"));
  EXPECT_FALSE(h.request.SendBody("more"));
  h.request.Complete();
  EXPECT_EQ(h.channel->finishes, 1);
  EXPECT_FALSE(h.channel->kept);
  EXPECT_EQ(h.filters.events.back(), "end");
}

TEST(HostRequestTest, AFiltersOwnAnswerIsFramedByWhatItWroteUnlessItStartedWithRawBytes) {
  struct Case {
    const char* what;
    std::string status;      // for SendHeadDirect; "" writes `writes` alone
    std::string headerText;
    std::vector<std::string> writes;
    std::string wireStart;
    std::string field;       // a field the head carries ("" none)
    bool kept;
  };
  const Case cases[] = {
      {"bare redirect", "302 Object Moved", "Location: /owa/\r\n", {}, "HTTP/1.1 302 Object Moved\r\n",
       "Content-Length: 0\r\n", true},
      {"head, then its body", "200 OK", "Content-Type: text/plain\r\n", {"ab", "c"}, "HTTP/1.1 200 OK\r\n",
       "Content-Length: 3\r\n", true},
      {"head with its own length", "403 Forbidden", "Content-Length: 9\r\n", {"forbidden"}, "HTTP/1.1 403 Forbidden\r\n",
       "Content-Length: 9\r\n", true},
      {"raw bytes alone", "", "", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Content-Type-Options: nosniff\r\n\r\nx", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    if (!c.status.empty()) ASSERT_TRUE(h.request.SendHeadDirect(c.status, c.headerText));
    for (const std::string& bytes : c.writes) ASSERT_TRUE(h.request.WriteDirect(bytes.data(), bytes.size()));
    h.request.Complete(200, false);
    const std::string wire = h.Wire();
    EXPECT_TRUE(wire.starts_with(c.wireStart)) << wire;
    if (!c.field.empty()) {
      EXPECT_NE(wire.find("\r\n" + c.field), std::string::npos) << wire;
    }
    // Nothing of the host's own follows the filter's answer.
    EXPECT_EQ(wire.find("HTTP/", 1), std::string::npos) << wire;
    EXPECT_EQ(h.channel->kept, c.kept);
  }
}

// A filter's raw answer (WriteClient before any head) goes out as the filter wrote it, with
// "X-Content-Type-Options: nosniff" put before its head's empty line when the head lacks it: a
// head split over writes is held until it is whole, and what follows keeps its order.
TEST(HostRequestTest, AFiltersRawAnswerGetsTheNoSniffFieldInItsHead) {
  const std::string field = "X-Content-Type-Options: nosniff\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::string wire;
  };
  const Case cases[] = {
      {"head and body in one", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + field + "\r\nhi"},
      {"head split over writes", {"HTTP/1.1 200 OK\r\nConte", "nt-Length: 2\r\n\r", "\nh", "i"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + field + "\r\nhi"},
      {"a head alone", {"HTTP/1.1 204 No Content\r\n\r\n"}, "HTTP/1.1 204 No Content\r\n" + field + "\r\n"},
      {"bare line feeds", {"HTTP/1.1 200 OK\nX-A: 1\n\nbody"}, "HTTP/1.1 200 OK\nX-A: 1\n" + field + "\nbody"},
      {"the field named already", {"HTTP/1.1 200 OK\r\nx-content-type-options: NOSNIFF\r\n\r\nhi"},
       "HTTP/1.1 200 OK\r\nx-content-type-options: NOSNIFF\r\n\r\nhi"},
      {"a body that holds a blank line", {"HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb"},
       "HTTP/1.1 200 OK\r\n" + field + "\r\na\r\n\r\nb"},
      {"no head", {"just bytes", " and more"}, "just bytes and more"},
      {"a malformed head", {"HTTP/1.1 2x0 OK\r\n\r\nhi"}, "HTTP/1.1 2x0 OK\r\n\r\nhi"},
      {"a head that never ends", {"HTTP/1.1 200 OK\r\nX-A: 1\r\n"}, "HTTP/1.1 200 OK\r\nX-A: 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (const std::string& bytes : c.writes) ASSERT_TRUE(h.request.WriteDirect(bytes.data(), bytes.size()));
    h.request.Complete(200, false);
    EXPECT_EQ(h.Wire(), c.wire);
    EXPECT_FALSE(h.channel->kept);
    EXPECT_EQ(h.channel->finishes, 1);
  }
}

// An answer whose status has no body (204, 304) keeps the connection only when no body bytes
// followed its head, whatever its Content-Length said; a 1xx head never does (it is no final
// answer). Bytes after such a head would be read as the start of the next answer.
TEST(HostRequestTest, BodyBytesAfterAHeadOfAStatusWithoutBodyCloseTheConnection) {
  struct Case {
    unsigned status;
    const char* length;  // the head's Content-Length; nullptr: none
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {200, "5", "hello", true},    {204, "0", "", true},        {204, nullptr, "", true},
      {204, "5", "hello", false},   {204, "0", "hello", false},  {204, nullptr, "x", false},
      {304, "120", "", true},       {304, "5", "hello", false},  {304, nullptr, "x", false},
      {100, "0", "", false},        {101, "5", "hello", false},  {199, nullptr, "", false},
  };
  // Each way an answer's head goes out: a module's head (with and without filters), its raw
  // bytes, and a filter's own head.
  enum class Road { ModuleHead, ModuleHeadNoFilter, ModuleRaw, ModuleRawNoFilter, FilterHead };
  for (const Road road : {Road::ModuleHead, Road::ModuleHeadNoFilter, Road::ModuleRaw, Road::ModuleRawNoFilter, Road::FilterHead}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(road)) + ": " + std::to_string(c.status) + " length " +
                   (c.length ? c.length : "none") + " body \"" + c.body + "\"");
      const bool filtered = road != Road::ModuleHeadNoFilter && road != Road::ModuleRawNoFilter;
      auto channel = std::make_shared<RecordingChannel>();
      RecordingFilters filters;
      HostStats stats;
      HostRequest request{RequestFacts{}, channel, filtered ? &filters : nullptr, stats};
      ResponseHead head{c.status, "Status", {}};
      if (c.length != nullptr) head.headers.emplace_back("Content-Length", c.length);
      std::string fields;
      for (const auto& [name, value] : head.headers) fields += name + ": " + value + "\r\n";
      switch (road) {
        case Road::ModuleHead:
        case Road::ModuleHeadNoFilter:
          ASSERT_TRUE(request.SendHead(head));
          if (!c.body.empty()) ASSERT_TRUE(request.SendBody(c.body));
          break;
        case Road::ModuleRaw:
        case Road::ModuleRawNoFilter:
          ASSERT_TRUE(request.WriteRaw("HTTP/1.1 " + std::to_string(c.status) + " Status\r\n" + fields + "\r\n" + c.body));
          break;
        case Road::FilterHead:
          ASSERT_TRUE(request.SendHeadDirect(std::to_string(c.status) + " Status", fields + "\r\n"));
          if (!c.body.empty()) ASSERT_TRUE(request.WriteDirect(c.body.data(), c.body.size()));
          break;
      }
      request.Complete(200, false);
      EXPECT_EQ(channel->kept, c.kept);
      std::string wire;
      for (const std::string& block : channel->sent) wire += block;
      // A 1xx head says at once that the connection ends.
      EXPECT_EQ(wire.find("Connection: close\r\n") != std::string::npos, c.status < 200) << wire;
    }
  }
}

// A second answer written behind the first never reaches the client, nor a body behind a head
// that has none, nor bytes past a Content-Length: a client that pipelines would read them as the
// answer to its next request. They are dropped, whoever wrote them and however they were cut
// into writes, the request logs them once, and the connection closes.
TEST(HostRequestTest, NoBytePastWhatTheHeadFramesReachesTheClient) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSMUGGLE";
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // the module's raw writes
    std::string body;                 // the body bytes the client gets
  };
  const Case cases[] = {
      {"204 then a second answer", {"HTTP/1.1 204 No Content\r\n\r\n", smuggled}, ""},
      {"204 and a second answer in one write", {"HTTP/1.1 204 No Content\r\n\r\n" + smuggled}, ""},
      {"204 with chunks", {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", smuggled}, ""},
      {"304 with a body", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", smuggled}, ""},
      {"100 then a final answer", {"HTTP/1.1 100 Continue\r\n\r\n", smuggled}, ""},
      {"a body past its length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo" + smuggled}, "hello"},
  };
  for (const bool filtered : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(filtered ? "with filters: " : "without filters: ") + c.what);
      platform::eventlog::ScopedRecordingSink events;
      auto channel = std::make_shared<RecordingChannel>();
      RecordingFilters filters;
      HostStats stats;
      RequestFacts facts;
      facts.method = "GET";
      facts.url = "/owa/page";
      {
        HostRequest request{facts, channel, filtered ? &filters : nullptr, stats};
        for (const std::string& bytes : c.writes) EXPECT_TRUE(request.WriteRaw(bytes));
        request.Complete(200, false);
      }
      std::string wire;
      for (const std::string& block : channel->sent) wire += block;
      // One answer: its head, then only the body bytes it frames.
      const std::size_t headEnd = wire.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos) << wire;
      EXPECT_EQ(wire.substr(headEnd + 4), c.body) << wire;
      EXPECT_EQ(wire.find("HTTP/1.1 ", 1), std::string::npos) << wire;
      EXPECT_EQ(wire.find("SMUGGLE"), std::string::npos) << wire;
      EXPECT_FALSE(channel->kept);
      EXPECT_EQ(channel->finishes, 1);
      int logged = 0;
      for (const auto& record : events->Records()) {
        if (record.source != "isapi-host" || record.eventId != 2) continue;
        ++logged;
        EXPECT_EQ(record.type, EVENTLOG_WARNING_TYPE);
        ASSERT_FALSE(record.strings.empty());
        EXPECT_NE(record.strings[0].find("GET /owa/page"), std::string::npos) << record.strings[0];
      }
      EXPECT_EQ(logged, 1);
    }
  }

  // Bytes a filter adds past the length of a head it let through are dropped the same way.
  platform::eventlog::ScopedRecordingSink events;
  Harness h;
  h.filters.rewrite = [&](std::string& block) {
    if (block == "hello") block += smuggled;
  };
  ASSERT_TRUE(h.request.SendHead(ResponseHead{200, "OK", {{"Content-Length", "5"}}}));
  ASSERT_TRUE(h.request.SendBody("hello"));
  h.request.Complete();
  EXPECT_EQ(h.Wire().substr(h.Wire().size() - 9), "\r\n\r\nhello");
  EXPECT_FALSE(h.channel->kept);
  EXPECT_EQ(events->Records().size(), 1u);
}

TEST(HostRequestTest, TheAnswerMovesOnlyAlongItsStatedTransitions) {
  using enum host::isapi::AnswerState;
  const std::set<std::pair<host::isapi::AnswerState, host::isapi::AnswerState>> allowed = {
      {Open, CollectingRawHead},     {Open, HoldingFilterHead},          {Open, HeadSent},
      {CollectingRawHead, HeadSent}, {CollectingRawHead, HoldingFilterHead}, {HoldingFilterHead, HeadSent},
      {HeadSent, Broken},            {HeadSent, Completed},              {Broken, Completed},
  };
  const host::isapi::AnswerState all[] = {Open, CollectingRawHead, HoldingFilterHead, HeadSent, Broken, Completed};
  for (auto from : all) {
    for (auto to : all) {
      EXPECT_EQ(host::isapi::IsAnswerTransition(from, to), allowed.count({from, to}) == 1)
          << static_cast<int>(from) << " -> " << static_cast<int>(to);
    }
  }
}

TEST(HostRequestTest, EachStepOfAnAnswerLeavesItInItsState) {
  using host::isapi::AnswerState;
  struct Step {
    std::function<void(Harness&)> act;
    AnswerState after;
  };
  struct Case {
    const char* what;
    bool clientGone;
    std::vector<Step> steps;
  };
  auto raw = [](std::string bytes) { return [bytes](Harness& h) { h.request.WriteRaw(bytes); }; };
  auto complete = [](Harness& h) { h.request.Complete(); };
  const Case cases[] = {
      {"a module's head", false,
       {{[](Harness& h) { h.request.SendHead(ResponseHead{200, "OK", {{"Content-Length", "0"}}}); },
         AnswerState::HeadSent},
        {complete, AnswerState::Completed}}},
      {"a raw head in two writes", false,
       {{raw("HTTP/1.1 200 OK\r\nX"), AnswerState::CollectingRawHead},
        {raw(": 1\r\n\r\nbody"), AnswerState::HeadSent},
        {complete, AnswerState::Completed}}},
      {"a raw head cut short", false,
       {{raw("HTTP/1.1 200 OK\r\n"), AnswerState::CollectingRawHead}, {complete, AnswerState::Completed}}},
      {"a malformed raw head", false, {{raw("HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"), AnswerState::Broken}}},
      {"a client gone", true,
       {{raw("HTTP/1.1 200 OK\r\n\r\nbody"), AnswerState::Broken}, {complete, AnswerState::Completed}}},
      {"a filter's head without a length", false,
       {{[](Harness& h) { h.request.SendHeadDirect("302 Moved", "Location: /owa/\r\n"); },
         AnswerState::HoldingFilterHead},
        {[](Harness& h) { h.request.WriteDirect("ab", 2); }, AnswerState::HoldingFilterHead},
        {complete, AnswerState::Completed}}},
      {"a filter's raw bytes", false,
       {{[](Harness& h) { h.request.WriteDirect("HTTP/1.1 204 No Content\r\n\r\n", 27); }, AnswerState::HeadSent}}},
      {"nothing written", false, {{complete, AnswerState::Completed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.channel->gone = c.clientGone;
    EXPECT_EQ(h.request.State(), AnswerState::Open);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].act(h);
      EXPECT_EQ(h.request.State(), c.steps[i].after) << "after step " << i;
      EXPECT_EQ(h.request.HeadSent(),
                c.steps[i].after != AnswerState::Open && c.steps[i].after != AnswerState::CollectingRawHead);
      EXPECT_EQ(h.request.Completed(), c.steps[i].after == AnswerState::Completed);
    }
  }
}

TEST(HostRequestTest, FiltersGetTheirOwnHandleOfTheUsersTokenClosedWithTheRequest) {
  platform::security::TokenInfo info;
  info.user = "jsmith";
  info.domain = "QUODECK";
  HANDLE token = platform::security::CreateToken(info);
  {
    Harness h;
    h.request.SetUserToken(token);
    const std::size_t before = platform::win32::OpenHandleCount();
    HANDLE handed = h.request.UserToken();
    ASSERT_NE(handed, nullptr);
    EXPECT_NE(handed, token);
    EXPECT_EQ(h.request.UserToken(), handed);  // one per request
    ASSERT_NE(platform::security::TokenFromHandle(handed), nullptr);
    EXPECT_EQ(platform::security::TokenFromHandle(handed)->Info().user, "jsmith");
    // A filter that closes it takes nothing from the host; a later call gets a new handle.
    EXPECT_TRUE(CloseHandle(handed));
    HANDLE again = h.request.UserToken();
    EXPECT_NE(again, handed);
    EXPECT_NE(platform::security::TokenFromHandle(again), nullptr);
    h.request.Complete();
    EXPECT_EQ(platform::win32::OpenHandleCount(), before);
    EXPECT_EQ(h.request.HostToken(), token);
    EXPECT_NE(platform::security::TokenFromHandle(token), nullptr);
  }
  CloseHandle(token);
}

}  // namespace

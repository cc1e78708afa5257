// One request's answer without sockets: a recording channel stands for the client and a recording
// filter connection for the filters. Heads are framed by the host, every block passes the raw-data
// notification and goes out as the filter left it, and the request ends once.
#include "host/isapi/HostRequest.h"

#include <gtest/gtest.h>

#include <functional>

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
  FilterOutcome SendRawData(FilterRequestHost&, std::string& block) override {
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

}  // namespace

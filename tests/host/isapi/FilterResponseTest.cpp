// The response side as a filter gets it from isapi-host, checked byte for byte on a raw loopback
// connection: the head a filter reads and changes at SEND_RESPONSE (the headers added earlier
// with AddResponseHeaders among them, and the status), WriteClient at END_OF_REQUEST, raw blocks
// withheld and a rebuilt answer handed back in place of the last one (from AllocMem or the
// filter's own buffer), a chunked answer un-chunked by a filter, and whether the connection is
// kept: only when what went out frames itself.
#include <gtest/gtest.h>

#include <string>

#include "host/isapi/FilterChain.h"
#include "host/isapi/ServerVariables.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"

namespace {

using quodeck::test::host::HostFixture;
using quodeck::test::host::RawConnection;

// What the host adds after the module's fields, with and without the connection kept.
const std::string kRespTail =
    std::string("Server: ") + host::isapi::kServerSoftware + "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
const std::string kRespCloseTail = "Connection: close\r\n" + kRespTail;

// The test extension's "rawlen" answer as the host frames it, with `fields` after its own.
std::string RawlenHead(const std::string& fields, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nX-Raw: yes\r\nContent-Length: 8\r\n" + fields;
}

struct RespCase {
  const char* what;
  std::string query;     // the test extension's
  std::string steering;  // "X-Test-Filter:"
  std::string bytes;     // everything the client receives for the answer
  bool kept;             // the connection serves the next request
};

class FilterResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.Dir().MakeDir("xroot");
    host::isapi::HostModules modules = HostFixture::AnonymousModules();
    modules.loadFilters = host::isapi::LoadFilterChain;
    const std::string elements = std::string("<filters><filter path='") + QD_TEST_FILTER_A + "'/><filter path='" +
                                 QD_TEST_FILTER_B + "'/></filters>"
                                 "<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION
                                 "' root='xroot'/></extensions>";
    std::string error;
    ASSERT_TRUE(fixture_.Start(elements, error, modules)) << error;
  }

  void Check(const RespCase& c) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.steering);
    RawConnection connection(fixture_.Port());
    ASSERT_TRUE(connection.Connected());
    ASSERT_TRUE(connection.Send("GET /X-Quodeck/Quodeck.srf?" + c.query + " HTTP/1.1\r\nHost: x\r\nX-Test-Filter: " +
                                c.steering + "\r\n\r\n"));
    if (!c.kept) {
      std::string all;
      EXPECT_TRUE(connection.ClosedByServer(&all));
      EXPECT_EQ(all, c.bytes);
      return;
    }
    std::string head;
    std::string body;
    EXPECT_NE(connection.ReadStatus(&body, &head), 0);
    EXPECT_EQ(head + "\r\n" + body, c.bytes);
    // Nothing more came for the first answer: the next one on the same connection is whole.
    ASSERT_TRUE(connection.Send("GET /X-Quodeck/Quodeck.srf?do=rawlen HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(connection.ReadStatus(&body, &head), 200);
    EXPECT_EQ(head + "\r\n" + body, RawlenHead(kRespTail) + "raw body");
  }

  HostFixture fixture_;
};

TEST_F(FilterResponseTest, AtSendResponseAFilterReadsAndChangesTheHeadThatIsSentAddedHeadersAndStatusIncluded) {
  const RespCase cases[] = {
      {"untouched", "do=rawlen", "", RawlenHead(kRespTail) + "raw body", true},
      // A header added at pre-processing is in the head B reads, replaces and removes.
      {"added header read", "do=rawlen", "A.respheader=X-Added:by A;B.copyresp=X-Added>X-Seen",
       RawlenHead("X-Added: by A\r\nX-Seen: by A\r\n" + kRespTail) + "raw body", true},
      {"added header replaced", "do=rawlen", "A.respheader=X-Added:one;B.setresp=X-Added:two",
       RawlenHead("X-Added: two\r\n" + kRespTail) + "raw body", true},
      {"added header removed", "do=rawlen", "A.respheader=X-Added:one;B.dropresp=X-Added",
       RawlenHead(kRespTail) + "raw body", true},
      {"module's header removed, one replaced, two added", "do=rawlen",
       "B.dropresp=X-Raw;A.setresp=Content-Type:text/html;A.addresp=X-More:1;B.addresp=X-More:2",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\nX-More: 1\r\nX-More: 2\r\n" + kRespTail +
           "raw body",
       true},
      // The status in the record, and the status line by name; a filter after reads it.
      {"HttpStatus", "do=rawlen", "A.status=404;B.copyresp=status>X-Status",
       RawlenHead("X-Status: 404 Not Found\r\n" + kRespTail, "404 Not Found") + "raw body", true},
      {"status line", "do=rawlen", "A.statusline=299 Fine By Me;B.copyresp=status>X-Status",
       RawlenHead("X-Status: 299 Fine By Me\r\n" + kRespTail, "299 Fine By Me") + "raw body", true},
      {"no status", "do=rawlen", "A.status=7", RawlenHead(kRespTail) + "raw body", true},
  };
  for (const RespCase& c : cases) Check(c);
}

TEST_F(FilterResponseTest, RawBlocksAndWriteClientGoOutAsTheFiltersLeftThemAndOnlyASelfFramedAnswerKeepsTheConnection) {
  const std::string chunkedFields = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const RespCase cases[] = {
      // END_OF_REQUEST comes while the client can still be written to, and what a filter writes
      // there counts in the answer's length.
      {"body withheld, written at the end", "do=rawlen", "A.rawwithhold=raw body;A.endwrite=RAW BODY",
       RawlenHead(kRespTail) + "RAW BODY", true},
      // A byte past the length never goes out: the client would read it as the next answer.
      {"a byte past the length", "do=rawlen", "A.endwrite=!", RawlenHead(kRespTail) + "raw body", false},
      // A rebuilt answer whose new length says what went out keeps the connection.
      {"rebuilt in a block from AllocMem", "do=rawlen", "A.rebuild=raw>cooked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Raw: yes\r\nContent-Length: 11\r\n" + kRespTail + "cooked body",
       true},
      {"rebuilt in the filter's own buffer", "do=rawlen", "A.rebuildown=raw>cooked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Raw: yes\r\nContent-Length: 11\r\n" + kRespTail + "cooked body",
       true},
      // B sees the block A handed back, and changes it past its length.
      {"rebuilt, then changed", "do=rawlen", "A.rebuild=raw>cooked;B.rawreplace=cooked>baked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Raw: yes\r\nContent-Length: 11\r\n" + kRespTail + "baked body",
       false},
      {"body changed, length not", "do=rawlen", "A.rawreplace=raw>cooked", RawlenHead(kRespTail) + "cooked b", false},
      {"body withheld", "do=rawlen", "A.rawwithhold=raw body", RawlenHead(kRespTail), false},
      // A chunked answer reaches the filters as chunked blocks; un-chunked in place of the last
      // one, it is still well framed (the head said close, and the host closes).
      {"chunked", "do=chunked", "",
       chunkedFields + "Transfer-Encoding: chunked\r\n" + kRespCloseTail + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false},
      {"chunked, un-chunked and rebuilt", "do=chunked", "A.rebuild=hello>howdy",
       chunkedFields + "Connection: close\r\nServer: " + host::isapi::kServerSoftware +
           "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 11\r\n\r\nhowdy world",
       false},
  };
  for (const RespCase& c : cases) Check(c);
}

}  // namespace

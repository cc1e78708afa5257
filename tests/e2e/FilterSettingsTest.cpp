// The filter end to end with settings of its own: the largest body it buffers (item 21) at 1000
// bytes, and two configured response headers (item 82) put on answers in the mode (item 83) the
// environment variable QD_TEST_HEADER_MODE names: 1 adds a header the answer lacks, 2 also
// replaces the answer's own. Each answer checked byte for byte as the client gets it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/eventlog/EventLog.h"
#include "tests/e2e/FilterExchange.h"
#include "tests/e2e/FilterTree.h"
#include "tests/e2e/FilterTreeSuite.h"

namespace {

namespace e2e = quodeck::test::e2e;

std::string SettingsItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

int HeaderMode() {
  const char* mode = std::getenv("QD_TEST_HEADER_MODE");
  return mode != nullptr && std::string(mode) == "2" ? 2 : 1;
}

class FilterSettingsE2ETest : public e2e::FilterTreeSuite {
 protected:
  static void SetUpTestSuite() {
    StartTree(SettingsItem(21, "1000") + SettingsItem(82, "X-Configured: conf;X-Frame-Options: SAMEORIGIN") +
              SettingsItem(83, std::to_string(HeaderMode())));
  }
};

TEST_F(FilterSettingsE2ETest, AnAnswerUpToTheLimitIsRewrittenAndOneBeyondItPassesUnchanged) {
  const std::string html = "Content-Type: text/html\r\n";
  const std::string configured = "X-Configured: conf\r\nX-Frame-Options: SAMEORIGIN\r\n";
  const std::string page1000 = e2e::PageOf(1000), page1001 = e2e::PageOf(1001);
  std::string rewritten = page1000;
  rewritten.insert(rewritten.find("</head>"), "ADDED");
  const std::string data(500, 'y');
  const std::string chunk = "1F4\r\n" + data + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string expected;
    std::string raw;  // the probe workers' calls at send raw data
  };
  const Case cases[] = {
      {"1000 bytes",
       {"SRH 200 OK\n" + html + "Content-Length: 1000\r\n\r\n", page1000},
       e2e::HostHead("200 OK", html + "Content-Length: 1005\r\n" + configured) + rewritten,
       "raw2 raw3 submitted3=0 raw1"},
      {"1001 bytes",
       {"SRH 200 OK\n" + html + "Content-Length: 1001\r\n\r\n", page1001},
       e2e::HostHead("200 OK", html + "Content-Length: 1001\r\n" + configured) + page1001,
       ""},
      // Buffered while it grows; past the limit what was held goes out as it came, and the rest
      // passes.
      {"a chunked answer growing past the limit",
       {"SRH 200 OK\n" + html + "Transfer-Encoding: chunked\r\n\r\n", chunk, chunk, "0\r\n\r\n"},
       e2e::HostHead("200 OK", html + "Transfer-Encoding: chunked\r\n" + configured) + chunk + chunk + "0\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_->ClearWorkerCalls();
    EXPECT_EQ(e2e::ExchangeBlocks(*tree_, c.parts, "add3=s1_ADDED"), c.expected);
    EXPECT_EQ(e2e::RawCalls(tree_->WorkerCalls()), c.raw);
  }
}

TEST_F(FilterSettingsE2ETest, TheConfiguredHeadersAreAddedAndReplaceTheAnswersOwnOnlyInMode2) {
  const std::string html = "Content-Type: text/html\r\n";
  const std::string own = html + "X-Frame-Options: DENY\r\nContent-Length: 4\r\n";
  const std::string expected =
      HeaderMode() == 2
          ? e2e::HostHead("200 OK", html + "X-Frame-Options: SAMEORIGIN\r\nContent-Length: 4\r\nX-Configured: conf\r\n")
          : e2e::HostHead("200 OK", own + "X-Configured: conf\r\n");
  EXPECT_EQ(e2e::ExchangeBlocks(*tree_, {"SRH 200 OK\n" + own + "\r\n", "page"}, ""), expected + "page");
}

}  // namespace

// The isapi-host executable: it serves the site its configuration names, reports the port it
// chose, refuses a bad configuration by name, and ends with exit 0 on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/support/files/TempDir.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/process/ChildProcess.h"

namespace {

using quodeck::test::ChildOptions;
using quodeck::test::ChildProcess;
using quodeck::test::TempDir;

constexpr auto kBound = std::chrono::seconds(20);

// Starts isapi-host with `config` (and `env` changes); the port it listens on, 0 on failure.
std::uint16_t StartHost(ChildProcess& host, const std::string& config, std::vector<std::string> env = {}) {
  ChildOptions options;
  options.argv = {QD_ISAPI_HOST, "--config", config};
  options.env = std::move(env);
  std::string error;
  if (!host.Start(options, error) || !host.WaitForLine("listening on 127.0.0.1:", kBound, error)) {
    ADD_FAILURE() << error;
    return 0;
  }
  std::smatch match;
  std::string output = host.Output();
  if (!std::regex_search(output, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
    ADD_FAILURE() << output;
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

TEST(HostProcessTest, ServesTheSiteAndEndsCleanlyOnSigterm) {
  TempDir dir("hostexe");
  dir.Write("www/index.html", "from the host");
  std::string config = dir.Write("host.xml",
                                 "<isapiHost><listen address='127.0.0.1' port='0'/>"
                                 "<installRoot path='.'/><siteRoot path='www'/></isapiHost>");
  ChildProcess host;
  std::uint16_t port = StartHost(host, config);
  ASSERT_NE(port, 0);

  quodeck::test::host::CurlClient client;
  auto answer = client.Get(port, "/index.html");
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "from the host");
  EXPECT_EQ(client.Get(port, "/%2e%2e/host.xml").status, 400);

  ASSERT_EQ(::kill(host.Pid(), SIGTERM), 0);
  ASSERT_TRUE(host.WaitForExit(kBound)) << host.OutputTail();
  ASSERT_TRUE(host.Status().has_value());
  EXPECT_TRUE(WIFEXITED(*host.Status()) && WEXITSTATUS(*host.Status()) == 0) << host.Describe() << host.OutputTail();
}

// The process carries its application pool in its environment, as a web server's worker process
// does: the filter chooses its service workers by it.
TEST(HostProcessTest, TheModulesFindTheConfiguredApplicationPoolInTheEnvironment) {
  TempDir dir("hostpool");
  dir.MakeDir("www");
  std::string config = dir.Write("host.xml",
                                 "<isapiHost><listen address='127.0.0.1' port='0'/><installRoot path='.'/><siteRoot path='www'/>"
                                 "<appPool id='OwaPool'/>"
                                 "<extensions><extension folder='/x' path='" QD_TEST_EXTENSION "'/></extensions></isapiHost>");
  ChildProcess host;
  std::uint16_t port = StartHost(host, config, {});
  ASSERT_NE(port, 0);
  quodeck::test::host::CurlClient client;
  EXPECT_EQ(client.Get(port, "/x/a.srf?do=env&name=APP_POOL_ID").body, "APP_POOL_ID=OwaPool");
  ASSERT_EQ(::kill(host.Pid(), SIGTERM), 0);
  ASSERT_TRUE(host.WaitForExit(kBound)) << host.OutputTail();
}

// SIGTERM with a request pending: the extension is terminated (and ends its held request), the
// connections are closed, and the process exits 0.
TEST(HostProcessTest, SigtermTerminatesTheExtensionWithARequestPendingAndExitsZero) {
  TempDir dir("hostexe");
  dir.MakeDir("www");
  std::string log = dir / "extension.log";
  std::string config = dir.Write("host.xml",
                                 "<isapiHost><listen address='127.0.0.1' port='0'/><installRoot path='.'/><siteRoot path='www'/>"
                                 "<extensions><extension folder='/x' path='" QD_TEST_EXTENSION "'/></extensions></isapiHost>");
  ChildProcess host;
  std::uint16_t port = StartHost(host, config, {"QD_TEST_EXTENSION_LOG=" + log});
  ASSERT_NE(port, 0);

  auto held = std::make_unique<quodeck::test::host::RawConnection>(port);
  ASSERT_TRUE(held->Send("GET /x/a.srf?do=hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  quodeck::test::host::CurlClient client;
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = client.Get(port, "/x/a.srf?do=isheld").body == "held=1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);

  ASSERT_EQ(::kill(host.Pid(), SIGTERM), 0);
  EXPECT_EQ(held->ReadStatus(), 200);  // the extension ended it while it was terminated
  EXPECT_TRUE(held->ClosedByServer());
  held.reset();  // the host waits for a closed connection's client to go before it exits
  ASSERT_TRUE(host.WaitForExit(kBound)) << host.OutputTail();
  ASSERT_TRUE(host.Status().has_value());
  EXPECT_TRUE(WIFEXITED(*host.Status()) && WEXITSTATUS(*host.Status()) == 0) << host.Describe() << host.OutputTail();
  EXPECT_EQ(quodeck::test::ReadFileText(log), "version\nterminate\n");
}

TEST(HostProcessTest, ABadConfigurationOrCommandLineEndsItWithTheReason) {
  TempDir dir("hostexe");
  std::string config = dir.Write("host.xml", "<isapiHost><installRoot path='.'/><siteRoot path='www'/><limits ioThreads='x'/></isapiHost>");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"--config", config}, 1, "<limits>: ioThreads"},
      {{"--config", dir / "absent.xml"}, 1, "absent.xml"},
      {{}, 2, "usage"},
      {{"--port", "80"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    ChildOptions options;
    options.argv = {QD_ISAPI_HOST};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    ChildProcess host;
    std::string error;
    ASSERT_TRUE(host.Start(options, error)) << error;
    ASSERT_TRUE(host.WaitForExit(kBound)) << c.says;
    ASSERT_TRUE(host.Status().has_value());
    EXPECT_TRUE(WIFEXITED(*host.Status()) && WEXITSTATUS(*host.Status()) == c.code) << c.says << ": " << host.Describe();
    EXPECT_NE(host.Output().find(c.says), std::string::npos) << host.Output();
  }
}

}  // namespace

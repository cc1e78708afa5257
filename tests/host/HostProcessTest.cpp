// The isapi-host executable: it serves the site its configuration names, reports the port it
// chose, refuses a bad configuration by name, and ends with exit 0 on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>

#include "tests/host/HttpProbe.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/process/ChildProcess.h"

namespace {

using quodeck::test::ChildOptions;
using quodeck::test::ChildProcess;
using quodeck::test::TempDir;

constexpr auto kBound = std::chrono::seconds(20);

TEST(HostProcessTest, ServesTheSiteAndEndsCleanlyOnSigterm) {
  TempDir dir("hostexe");
  dir.Write("www/index.html", "from the host");
  std::string config = dir.Write("host.xml",
                                 "<isapiHost><listen address='127.0.0.1' port='0'/>"
                                 "<installRoot path='.'/><siteRoot path='www'/></isapiHost>");
  ChildProcess host;
  ChildOptions options;
  options.argv = {QD_ISAPI_HOST, "--config", config};
  std::string error;
  ASSERT_TRUE(host.Start(options, error)) << error;
  ASSERT_TRUE(host.WaitForLine("listening on 127.0.0.1:", kBound, error)) << error;

  std::smatch match;
  std::string output = host.Output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << output;
  auto port = static_cast<std::uint16_t>(std::stoi(match[1].str()));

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

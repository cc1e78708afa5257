// ChildProcess: every wait is bounded and says why it failed, and every child is reaped, also
// one that ignores SIGTERM or ends before it was waited for.
#include "tests/support/process/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/files/TempDir.h"
#include "tests/support/process/LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using quodeck::test::ChildOptions;
using quodeck::test::ChildProcess;
using quodeck::test::TempDir;
using ::testing::HasSubstr;

ChildOptions Shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// True when `pid` is no child of ours any more: reaped, no zombie left.
bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildProcess, StopEndsARunningChildWithTermAndReapsIt) {
  ChildProcess child;
  std::string error;
  ChildOptions options;
  options.argv = {"sleep", "300"};  // found through PATH
  ASSERT_TRUE(child.Start(options, error)) << error;
  const pid_t pid = child.Pid();
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Describe(), "running");

  child.Stop();
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Pid(), -1);
  ASSERT_TRUE(child.Status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*child.Status()) && WTERMSIG(*child.Status()) == SIGTERM) << child.Describe();
  EXPECT_TRUE(Reaped(pid));
  child.Stop();  // twice is harmless
}

TEST(ChildProcess, StopKillsAChildThatIgnoresTerm) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(Shell("trap '' TERM; echo ready; while :; do sleep 1; done"), error)) << error;
  ASSERT_TRUE(child.WaitForLine("ready", 30s, error)) << error;  // the trap is set
  const pid_t pid = child.Pid();

  child.Stop(200ms);
  ASSERT_TRUE(child.Status().has_value());
  EXPECT_EQ(child.Describe(), "ended by signal 9 (KILL)");
  EXPECT_TRUE(Reaped(pid));
}

TEST(ChildProcess, WaitsReportAChildThatEndedEarly) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(Shell("echo cannot bind; exit 3"), error)) << error;
  const int port = quodeck::test::FreeLoopbackPort();
  ASSERT_NE(port, 0);

  EXPECT_FALSE(child.WaitForPort(port, 60s, error));
  EXPECT_THAT(error, HasSubstr("exited with code 3"));
  EXPECT_THAT(error, HasSubstr("cannot bind"));

  EXPECT_FALSE(child.WaitForLine("listening", 60s, error));
  EXPECT_THAT(error, HasSubstr("exited with code 3"));
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcess, LineWaitTimesOutWithTheOutputSoFar) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(Shell("echo starting; exec sleep 300"), error)) << error;
  EXPECT_FALSE(child.WaitForLine("ready", 100ms, error));
  EXPECT_THAT(error, HasSubstr("no line containing \"ready\" within 100 ms"));
  EXPECT_THAT(error, HasSubstr("starting"));
  EXPECT_TRUE(child.Running());
}

TEST(ChildProcess, LineWaitMatchesWholeLinesAndALastLineOnceEnded) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(Shell("printf 'one\\ntwo'"), error)) << error;
  EXPECT_TRUE(child.WaitForLine("one", 30s, error)) << error;
  EXPECT_TRUE(child.WaitForLine("two", 30s, error)) << error;
  EXPECT_FALSE(child.WaitForLine("three", 30s, error));
}

TEST(ChildProcess, ReadsMoreOutputThanAPipeHolds) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(Shell("head -c 300000 /dev/zero | tr '\\0' x; echo; echo done"), error)) << error;
  ASSERT_TRUE(child.WaitForLine("done", 60s, error)) << error;
  EXPECT_TRUE(child.WaitForExit(60s));
  EXPECT_EQ(child.Output().size(), 300000u + 1 + 5);
}

TEST(ChildProcess, PortWaitSeesAListener) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(Shell("exec sleep 300"), error)) << error;
  EXPECT_TRUE(child.WaitForPort(ntohs(addr.sin_port), 30s, error)) << error;
  ::close(listener);
}

TEST(ChildProcess, AppliesEnvironmentFolderAndLogFile) {
  TempDir dir("child");
  ::setenv("QD_CHILD_REMOVED", "present", 1);
  ChildOptions options = Shell("pwd; echo \"set=$QD_CHILD_SET removed=${QD_CHILD_REMOVED-gone}\"");
  options.env = {"QD_CHILD_SET=yes", "QD_CHILD_REMOVED"};
  options.folder = dir.path();
  options.logFile = dir.path() / "child.log";
  dir.Write("child.log", "earlier\n");

  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(options, error)) << error;
  ASSERT_TRUE(child.WaitForExit(60s));
  ::unsetenv("QD_CHILD_REMOVED");
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(child.Output(), "earlier\n" + canonical + "\nset=yes removed=gone\n");
  EXPECT_EQ(child.Describe(), "exited with code 0");
}

TEST(ChildProcess, StartFailuresAreReportedNotExitCodes) {
  struct Case {
    const char* name;
    ChildOptions options;
    const char* expected;
  };
  ChildOptions badFolder = Shell("true");
  badFolder.folder = "/nonexistent/qd-folder";
  ChildOptions badLog = Shell("true");
  badLog.logFile = "/nonexistent/qd-folder/child.log";
  const Case cases[] = {
      {"missing program", {{"/nonexistent/qd-program"}, {}, {}, {}}, "cannot start /nonexistent/qd-program: No such file"},
      {"not in PATH", {{"qd-no-such-program"}, {}, {}, {}}, "not found in PATH"},
      {"no argv", {}, "no program"},
      {"bad folder", badFolder, "cannot enter /nonexistent/qd-folder"},
      {"bad log file", badLog, "cannot open /nonexistent/qd-folder/child.log"},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    std::string error;
    EXPECT_FALSE(child.Start(c.options, error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.expected)) << c.name;
    EXPECT_FALSE(child.Running()) << c.name;
    EXPECT_EQ(child.Describe(), "not started") << c.name;
  }
}

TEST(RunToEnd, ReportsExitCodesOutputAndOverrunningTools) {
  std::string error;
  EXPECT_TRUE(quodeck::test::RunToEnd(Shell("exit 0"), 60s, error)) << error;

  EXPECT_FALSE(quodeck::test::RunToEnd(Shell("echo oops >&2; exit 2"), 60s, error));
  EXPECT_THAT(error, HasSubstr("exited with code 2"));
  EXPECT_THAT(error, HasSubstr("oops"));

  EXPECT_FALSE(quodeck::test::RunToEnd(Shell("exec sleep 300"), 100ms, error));
  EXPECT_THAT(error, HasSubstr("did not end within 100 ms"));
}

}  // namespace

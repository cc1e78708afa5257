// Helper processes (qd_test_child, a helper that misbehaves on request): they start clean and
// limited, every way they can fail ends in a status and a killed, reaped group, and none of it
// reaches this process as a signal.
#include "platform/process/ChildHelper.h"
#include "platform/process/ProcessState.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/files/ControlFiles.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::process::ChildHelper;
using platform::process::ChildSpec;
using platform::process::StatusName;
using Status = ChildHelper::Status;
using Clock = std::chrono::steady_clock;
using quodeck::test::TempDir;

constexpr std::size_t kMaxAnswer = 1 << 20;

// Generous: under a loaded machine a start or a second of CPU can take a while. Tests that
// expect a time limit use short deadlines of their own.
Clock::time_point Generous() { return Clock::now() + std::chrono::seconds(60); }

ChildSpec TestChild() {
  ChildSpec spec;
  spec.program = QD_TEST_CHILD;
  return spec;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when there is no such process.
char ProcessState(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return 0;
  char buffer[512];
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  const char* close = std::strrchr(buffer, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// Alive: exists and is not a zombie (an orphaned grandchild's zombie waits for whichever init
// inherited it; it holds nothing).
bool Alive(pid_t pid) {
  char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// One command, one answer; the status of whichever step failed.
Status Ask(ChildHelper& helper, const std::string& command, std::string& answer,
           Clock::time_point deadline = Generous(), std::size_t max = kMaxAnswer) {
  Status sent = helper.Send(command, deadline);
  if (sent != Status::Ok) return sent;
  return helper.Receive(answer, deadline, max);
}

std::string AskOk(ChildHelper& helper, const std::string& command) {
  std::string answer;
  Status status = Ask(helper, command, answer);
  EXPECT_EQ(status, Status::Ok) << command << ": " << StatusName(status) << ", " << helper.End();
  return answer;
}

class ChildHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A SIGPIPE would end this binary, which is how "never a signal" is checked.
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
  }
  void Start(const ChildSpec& spec = TestChild()) {
    std::string error;
    ASSERT_TRUE(helper_.Start(spec, error)) << error;
    ASSERT_TRUE(helper_.Running());
    ASSERT_GT(helper_.Pid(), 0);
  }
  ChildHelper helper_;
};

TEST_F(ChildHelperTest, ExchangesFramesUntilKilled) {
  Start();
  EXPECT_EQ(AskOk(helper_, "echo first"), "first");
  EXPECT_EQ(AskOk(helper_, "echo second"), "second");
  pid_t pid = helper_.Pid();
  helper_.Kill();
  EXPECT_FALSE(helper_.Running());
  EXPECT_EQ(helper_.Pid(), 0);
  EXPECT_EQ(ProcessState(pid), 0) << "the child is reaped";
  EXPECT_EQ(helper_.End(), "killed by signal 9");
  helper_.Kill();  // twice is harmless
  std::string answer = "stale";
  EXPECT_EQ(helper_.Send("echo", Generous()), Status::NotRunning);
  EXPECT_EQ(helper_.Receive(answer, Generous(), kMaxAnswer), Status::NotRunning);
  EXPECT_EQ(answer, "");
}

TEST_F(ChildHelperTest, NothingStartedIsHarmless) {
  EXPECT_FALSE(helper_.Running());
  EXPECT_EQ(helper_.Pid(), 0);
  EXPECT_EQ(helper_.End(), "");
  EXPECT_EQ(helper_.ResidentBytes(), 0u);
  EXPECT_FALSE(helper_.ProcessorTime().has_value());
  helper_.Kill();
  EXPECT_EQ(helper_.End(), "");
  EXPECT_FALSE(helper_.ProcessorTime().has_value());
}

// The child gets exactly what the spec names: its arguments, its environment and nothing of
// ours, the folder, descriptors 0-2 only, its own process group, signals at their defaults and
// unblocked (this binary blocks one and ignores SIGPIPE around the start to prove it), and the
// limits.
TEST_F(ChildHelperTest, ChildStartsClean) {
  TempDir folder("child-clean");
  ChildSpec spec = TestChild();
  spec.arguments = {"--args", "two words", ""};
  spec.environment = {"ONLY=this", "EMPTY="};
  spec.workingDirectory = folder.str();
  spec.limits.addressSpaceBytes = 3ull << 30;
  spec.limits.cpuSeconds = 100;
  spec.limits.fileSizeBytes = 5 << 20;
  spec.limits.openFiles = 64;
  ASSERT_EQ(setenv("QD_PARENT_ONLY", "leak", 1), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &mask);
  Start(spec);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  unsetenv("QD_PARENT_ONLY");

  std::string args;
  ASSERT_EQ(helper_.Receive(args, Generous(), kMaxAnswer), Status::Ok);
  EXPECT_EQ(args, std::string(QD_TEST_CHILD) + "\n--args\ntwo words\n\n");
  EXPECT_EQ(AskOk(helper_, "env"), "ONLY=this\nEMPTY=\n");
  EXPECT_EQ(std::filesystem::path(AskOk(helper_, "cwd")), std::filesystem::canonical(folder.path()));
  EXPECT_EQ(AskOk(helper_, "fds"), "0 1 2");
  std::string pid = std::to_string(helper_.Pid());
  EXPECT_EQ(AskOk(helper_, "state"), "pgid=" + pid + " pid=" + pid + " pipe=default blocked=0");
  EXPECT_EQ(AskOk(helper_, "limits"),
            "as=" + std::to_string(3ull << 30) + " cpu=100 fsize=" + std::to_string(5 << 20) +
                " nofile=64 core=0");
}

TEST_F(ChildHelperTest, DefaultFolderIsRootAndLimitsStayInherited) {
  ChildSpec spec = TestChild();
  spec.limits.noCoreDump = false;
  Start(spec);
  EXPECT_EQ(AskOk(helper_, "cwd"), "/");
  rlimit as{}, core{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  std::string answer = AskOk(helper_, "limits");
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("inf") : std::to_string(v); };
  EXPECT_NE(answer.find("as=" + text(as.rlim_cur) + " "), std::string::npos) << answer;
  EXPECT_NE(answer.find("core=" + text(core.rlim_cur)), std::string::npos) << answer;
}

TEST_F(ChildHelperTest, StderrGoesToTheGivenDescriptor) {
  TempDir folder("child-stderr");
  std::string log = folder / "helper.log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ChildSpec spec = TestChild();
  spec.stderrFd = fd;
  Start(spec);
  close(fd);
  // The child's descriptor 2 is the log file.
  std::string pid = std::to_string(helper_.Pid());
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/fd/2", ec), std::filesystem::canonical(log));
}

// Programs that cannot be started: the start says so, and nothing runs.
TEST_F(ChildHelperTest, StartFailuresAreReported) {
  TempDir folder("child-start");
  std::string plain = folder.Write("not-executable", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::string program;
    std::string folder;
    std::string inError;
  };
  const Case cases[] = {
      {"a relative path", "qd_test_child", "", "absolute path"},
      {"a missing program", folder / "missing", "", "No such file"},
      {"a file without execute permission", plain, "", "Permission denied"},
      {"a folder", folder.str(), "", "Permission denied"},
      {"a missing working folder", QD_TEST_CHILD, folder / "nowhere", "cannot enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildSpec spec;
    spec.program = c.program;
    spec.workingDirectory = c.folder;
    std::string error;
    EXPECT_FALSE(helper_.Start(spec, error));
    EXPECT_NE(error.find(c.inError), std::string::npos) << error;
    EXPECT_FALSE(helper_.Running());
    EXPECT_EQ(helper_.Pid(), 0);
    EXPECT_EQ(helper_.End(), "");
  }
  // And a good start after them works.
  Start();
  EXPECT_EQ(AskOk(helper_, "echo fine"), "fine");
}

// How a child ends, and what End() says about it. A child that dies gives Died whether it is
// noticed by a read, by a write, or before anything was asked.
TEST_F(ChildHelperTest, ChildThatDiesGivesDiedAndItsEnd) {
  struct Case {
    const char* command;  // sent, then an answer is awaited
    const char* end;
  };
  const Case cases[] = {
      {"exit 0", "exited with 0"},
      {"exit 3", "exited with 3"},
      {"signal 11", "killed by signal 11"},
      {"signal 6", "killed by signal 6"},
      {"half", "exited with 0"},  // died in the middle of its answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Start();
    std::string answer = "stale";
    EXPECT_EQ(Ask(helper_, c.command, answer), Status::Died);
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(helper_.Running());
    EXPECT_EQ(helper_.Pid(), 0);
    EXPECT_EQ(helper_.End(), c.end);
  }

  // Dead at start: Running() sees it without an exchange, the first exchange reaps it.
  ChildSpec spec = TestChild();
  spec.arguments = {"--exit", "7"};
  // Not Start(): this child may be gone before Running() is first asked.
  std::string error;
  ASSERT_TRUE(helper_.Start(spec, error)) << error;
  ASSERT_GT(helper_.Pid(), 0);
  EXPECT_TRUE(quodeck::test::WaitFor([&] { return !helper_.Running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(helper_.End(), "") << "not reaped yet";
  std::string answer;
  EXPECT_EQ(helper_.Receive(answer, Generous(), kMaxAnswer), Status::Died);
  EXPECT_EQ(helper_.End(), "exited with 7");
}

// The child closed its end of the channel but lives on: writing to it fails (no SIGPIPE here),
// and the child is killed.
TEST_F(ChildHelperTest, ClosedChannelGivesDiedNotSigpipe) {
  Start();
  EXPECT_EQ(AskOk(helper_, "close"), "closing");
  pid_t pid = helper_.Pid();
  // Larger than any socket buffer: the write cannot complete before the peer's close shows.
  EXPECT_EQ(helper_.Send(std::string(4 << 20, 'p'), Generous()), Status::Died);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(helper_.End(), "killed by signal 9");
}

// Answers that break the framing or exceed the reader's bound: BadAnswer, and the child killed.
TEST_F(ChildHelperTest, MalformedOrOversizedAnswersAreRefused) {
  struct Case {
    const char* command;
    std::size_t max;
    Status status;
    std::size_t answerSize;
  };
  const Case cases[] = {
      {"big 1000", 1000, Status::Ok, 1000},
      {"big 1001", 1000, Status::BadAnswer, 0},
      {"raw ffffffff", kMaxAnswer, Status::BadAnswer, 0},    // 4 GiB announced
      {"raw 00000080", kMaxAnswer, Status::BadAnswer, 0},    // 2 GiB announced
      {"raw 0a000000616263", kMaxAnswer, Status::TimedOut, 0},  // 10 announced, 3 sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Start();
    pid_t pid = helper_.Pid();
    std::string answer = "stale";
    auto deadline = c.status == Status::TimedOut ? Clock::now() + std::chrono::milliseconds(300) : Generous();
    EXPECT_EQ(Ask(helper_, c.command, answer, deadline, c.max), c.status);
    EXPECT_EQ(answer.size(), c.answerSize);
    if (c.status != Status::Ok) {
      EXPECT_FALSE(helper_.Running());
      EXPECT_FALSE(Alive(pid));
      EXPECT_EQ(helper_.End(), "killed by signal 9");
    }
  }
}

// Past the deadline the whole group goes, the grandchild too, although the grandchild holds
// the channel open (so no end of file would ever tell that the child is gone).
TEST_F(ChildHelperTest, DeadlineKillsTheWholeGroup) {
  Start();
  pid_t child = helper_.Pid();
  pid_t grandchild = std::stoi(AskOk(helper_, "grandchild"));
  ASSERT_TRUE(Alive(grandchild));
  std::string answer;
  EXPECT_EQ(Ask(helper_, "sleep 600000", answer, Clock::now() + std::chrono::milliseconds(200)),
            Status::TimedOut);
  EXPECT_FALSE(helper_.Running());
  EXPECT_EQ(helper_.End(), "killed by signal 9");
  EXPECT_EQ(ProcessState(child), 0);
  EXPECT_FALSE(Alive(grandchild));

  // A child that never reads: the send itself times out.
  Start();
  EXPECT_EQ(AskOk(helper_, "echo ready"), "ready");
  EXPECT_EQ(helper_.Send("sleep 600000", Generous()), Status::Ok);
  EXPECT_EQ(helper_.Send(std::string(8 << 20, 's'), Clock::now() + std::chrono::milliseconds(200)),
            Status::TimedOut);
  EXPECT_FALSE(helper_.Running());
}

// Kill() and the destructor leave no process of the group, however it is busy.
TEST_F(ChildHelperTest, DestructorKillsTheGroup) {
  pid_t child = 0, grandchild = 0;
  {
    ChildHelper helper;
    std::string error;
    ASSERT_TRUE(helper.Start(TestChild(), error)) << error;
    child = helper.Pid();
    grandchild = std::stoi(AskOk(helper, "grandchild"));
    ASSERT_EQ(helper.Send("spin", Generous()), Status::Ok);
  }
  EXPECT_EQ(ProcessState(child), 0);
  EXPECT_FALSE(Alive(grandchild));
}

// A second Start() replaces the first child, which is killed.
TEST_F(ChildHelperTest, RestartKillsThePreviousChild) {
  Start();
  pid_t first = helper_.Pid();
  Start();
  EXPECT_NE(helper_.Pid(), first);
  EXPECT_EQ(ProcessState(first), 0);
  EXPECT_EQ(AskOk(helper_, "echo second"), "second");
}

// Each limit, when hit, ends the child or its request in the way the limit defines.
TEST_F(ChildHelperTest, LimitsAreEnforced) {
  TempDir folder("child-limits");
  {
    SCOPED_TRACE("address space: allocations beyond it fail");
    ChildSpec spec = TestChild();
    spec.limits.addressSpaceBytes = 256ull << 20;
    Start(spec);
    EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(512ull << 20)), "no memory");
    EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(16ull << 20)), "ate");
  }
  {
    SCOPED_TRACE("CPU time: SIGXCPU ends the child");
    ChildSpec spec = TestChild();
    spec.limits.cpuSeconds = 1;
    Start(spec);
    std::string answer;
    EXPECT_EQ(Ask(helper_, "spin", answer), Status::Died);
    EXPECT_EQ(helper_.End(), "killed by signal " + std::to_string(SIGXCPU));
  }
  {
    SCOPED_TRACE("file size: SIGXFSZ ends the child, the file stops at the limit");
    ChildSpec spec = TestChild();
    spec.limits.fileSizeBytes = 1 << 20;
    Start(spec);
    std::string file = folder / "big";
    std::string answer;
    EXPECT_EQ(Ask(helper_, "write " + file + " " + std::to_string(4 << 20), answer), Status::Died);
    EXPECT_EQ(helper_.End(), "killed by signal " + std::to_string(SIGXFSZ));
    EXPECT_LE(std::filesystem::file_size(file), 1u << 20);
  }
  {
    SCOPED_TRACE("below the file size limit: written");
    ChildSpec spec = TestChild();
    spec.limits.fileSizeBytes = 1 << 20;
    Start(spec);
    EXPECT_EQ(AskOk(helper_, "write " + (folder / "small") + " 1000"), "wrote");
  }
}

// The owner narrows a running child's address space for its next piece of work and widens it
// again up to what the start set, never past it; the child sees the new limit at once.
TEST_F(ChildHelperTest, AddressSpaceLimitIsSetWhileTheChildRuns) {
  EXPECT_FALSE(helper_.LimitAddressSpace(64ull << 20)) << "no child runs";
  ChildSpec spec = TestChild();
  spec.limits.addressSpaceBytes = 512ull << 20;
  Start(spec);
  const std::uint64_t mapped = helper_.AddressSpaceBytes();
  EXPECT_GT(mapped, 0u);
  ASSERT_LT(mapped + (128ull << 20), 384ull << 20) << "the test child is small";

  ASSERT_TRUE(helper_.LimitAddressSpace(mapped + (128ull << 20)));
  EXPECT_EQ(AskOk(helper_, "limits").rfind("as=" + std::to_string(mapped + (128ull << 20)) + " ", 0), 0u);
  EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(256ull << 20)), "no memory") << "within the start's limit, past the new one";
  EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(16ull << 20)), "ate");

  EXPECT_FALSE(helper_.LimitAddressSpace(1ull << 30)) << "above the limit the start set";
  EXPECT_FALSE(helper_.LimitAddressSpace(0));
  ASSERT_TRUE(helper_.LimitAddressSpace(512ull << 20)) << "back up to the start's limit";
  EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(256ull << 20)), "ate");
  EXPECT_GE(helper_.AddressSpaceBytes(), mapped + (256ull << 20));

  helper_.Kill();
  EXPECT_EQ(helper_.AddressSpaceBytes(), 0u);
  EXPECT_FALSE(helper_.LimitAddressSpace(512ull << 20));
}

// A child may start held to less address space than its limit; its owner raises it later, up
// to the limit.
TEST_F(ChildHelperTest, AChildStartsHeldBelowItsAddressSpaceLimit) {
  ChildSpec spec = TestChild();
  spec.limits.addressSpaceBytes = 512ull << 20;
  spec.limits.addressSpaceStartBytes = 256ull << 20;
  Start(spec);
  EXPECT_EQ(AskOk(helper_, "limits").rfind("as=" + std::to_string(256ull << 20) + " ", 0), 0u);
  EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(300ull << 20)), "no memory");
  ASSERT_TRUE(helper_.LimitAddressSpace(512ull << 20));
  EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(300ull << 20)), "ate");
  EXPECT_FALSE(helper_.LimitAddressSpace(1ull << 30)) << "the limit stays the hard one";

  // Not below the limit: the limit itself.
  spec.limits.addressSpaceStartBytes = 1ull << 30;
  Start(spec);
  EXPECT_EQ(AskOk(helper_, "limits").rfind("as=" + std::to_string(512ull << 20) + " ", 0), 0u);
}

// A helper that gives way runs at a lower processor priority, its whole group (a grandchild
// too); it is never raised again by this call.
TEST_F(ChildHelperTest, AGroupThatGivesWayRunsAtALowerPriority) {
  EXPECT_FALSE(helper_.LowerPriority(10)) << "no child runs";
  Start();
  const pid_t grandchild = std::stoi(AskOk(helper_, "grandchild"));
  const auto niceOf = [](pid_t pid) {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    EXPECT_EQ(errno, 0) << pid;
    return value;
  };
  // Relative to this process's own priority: a test run at a lower one keeps its own.
  const int own = niceOf(::getpid());
  EXPECT_EQ(niceOf(helper_.Pid()), own) << "it starts at this process's";
  ASSERT_TRUE(helper_.LowerPriority(10));
  EXPECT_EQ(niceOf(helper_.Pid()), std::max(own, 10));
  EXPECT_EQ(niceOf(grandchild), std::max(own, 10));
  EXPECT_EQ(AskOk(helper_, "echo still here"), "still here");
  EXPECT_TRUE(helper_.LowerPriority(5)) << "already lower: left as it is";
  EXPECT_EQ(niceOf(helper_.Pid()), std::max(own, 10));
  EXPECT_TRUE(helper_.LowerPriority(19));
  EXPECT_EQ(niceOf(helper_.Pid()), 19);
  helper_.Kill();
  EXPECT_FALSE(Alive(grandchild));
}

// Waiting for an answer reads nothing and kills nothing: past its time the child still runs,
// and an answer that came stays for Receive; a child that ended is something to read (its end).
TEST_F(ChildHelperTest, AwaitingAnAnswerLeavesItForReceive) {
  EXPECT_FALSE(helper_.AwaitAnswer(Generous())) << "no child runs";
  Start();
  EXPECT_FALSE(helper_.AwaitAnswer(Clock::now())) << "nothing was asked";
  EXPECT_TRUE(helper_.Running());
  ASSERT_EQ(helper_.Send("echo late", Generous()), Status::Ok);
  EXPECT_TRUE(helper_.AwaitAnswer(Generous()));
  EXPECT_TRUE(helper_.AwaitAnswer(Clock::now())) << "still there";
  std::string answer;
  EXPECT_EQ(helper_.Receive(answer, Generous(), kMaxAnswer), Status::Ok);
  EXPECT_EQ(answer, "late");
  ASSERT_EQ(helper_.Send("exit 3", Generous()), Status::Ok);
  EXPECT_TRUE(helper_.AwaitAnswer(Generous()));
  EXPECT_EQ(helper_.Receive(answer, Generous(), kMaxAnswer), Status::Died);
}

// The figures are the kernel's, truncated to its clock tick in each of utime, stime, cutime and
// cstime: a reading may fall short of the time really used by a few ticks.
constexpr std::chrono::milliseconds kTicksShort{40};
constexpr std::chrono::milliseconds kBurnt{300};

// Processor time counts what the child itself burns and what the children it waited for
// burnt, counted by the child's own clock (however long that takes on a busy machine).
TEST_F(ChildHelperTest, ProcessorTimeCountsTheChildAndTheChildrenItReaped) {
  Start();
  for (const char* verb : {"burn", "childburn"}) {
    SCOPED_TRACE(verb);
    const std::optional<std::chrono::milliseconds> before = helper_.ProcessorTime();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(AskOk(helper_, std::string(verb) + " " + std::to_string(kBurnt.count())), "burnt");
    const std::optional<std::chrono::milliseconds> after = helper_.ProcessorTime();
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, *before + kBurnt - kTicksShort);
  }
}

// Past a deadline the child is killed, and its figure is the one read just before the kill: a
// child that burnt its time before it hung shows it, one that was stopped shows nothing more
// than it had when it stopped. A new start begins at the new child's own figure.
TEST_F(ChildHelperTest, TheProcessorTimeOfAKilledChildIsTheOneAtItsKill) {
  Start();
  EXPECT_EQ(AskOk(helper_, "burn " + std::to_string(kBurnt.count())), "burnt");
  std::string answer;
  EXPECT_EQ(Ask(helper_, "sleep 600000", answer, Clock::now() + std::chrono::milliseconds(100)), Status::TimedOut);
  EXPECT_FALSE(helper_.Running());
  const std::optional<std::chrono::milliseconds> atKill = helper_.ProcessorTime();
  ASSERT_TRUE(atKill.has_value());
  EXPECT_GE(*atKill, kBurnt - kTicksShort);
  helper_.Kill();  // nothing left to kill: the figure stays
  EXPECT_EQ(helper_.ProcessorTime(), atKill);

  // Stopped (as by SIGSTOP) with work waiting for it: its time does not grow.
  Start();
  const std::optional<std::chrono::milliseconds> started = helper_.ProcessorTime();
  ASSERT_TRUE(started.has_value());
  EXPECT_LT(*started, kBurnt - kTicksShort) << "a new child's own figure, not the last one's";
  EXPECT_EQ(AskOk(helper_, "echo ready"), "ready");
  const std::optional<std::chrono::milliseconds> ready = helper_.ProcessorTime();
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(kill(helper_.Pid(), SIGSTOP), 0);
  EXPECT_EQ(Ask(helper_, "burn " + std::to_string(kBurnt.count()), answer,
                Clock::now() + std::chrono::milliseconds(200)),
            Status::TimedOut);
  const std::optional<std::chrono::milliseconds> stopped = helper_.ProcessorTime();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_LT(*stopped - *ready, kBurnt / 2);
}

// The kernel's line is read from its last ")": the name before it is the process's own choice.
TEST(ProcessorTicksOfStatTest, ReadsUtimeStimeAndTheReapedChildrensTimes) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::uint64_t ticks;
  };
  const std::string fields = " S 1 2 3 0 -1 4194560 100 0 0 0 ";
  const Case cases[] = {
      {"plain", "42 (helper)" + fields + "7 5 3 1 20 0 1 0 100\n", true, 16},
      {"a name with blanks and parentheses", "42 (a) (b c) 9 9 9 9)" + fields + "10 20 30 40 20 0 1", true, 100},
      {"a name that forges fields", "42 (x) S 1 2 3 0 -1 0 0 0 0 0 999 999 999 999 y)" + fields + "1 1 1 1 0", true, 4},
      {"the last field ends the line", "42 (h)" + fields + "1 2 3 4", true, 10},
      {"no name", "42 helper S 1 2 3", false, 0},
      {"too few fields", "42 (h)" + fields + "1 2 3", false, 0},
      {"a field that is no number", "42 (h)" + fields + "1 x 3 4 5", false, 0},
      {"a negative field", "42 (h)" + fields + "1 2 -3 4 5", false, 0},
      {"a sum past 64 bits", "42 (h)" + fields + "18446744073709551615 1 0 0 5", false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t ticks = 12345;
    EXPECT_EQ(platform::process::ProcessorTicksOfStat(c.line, ticks), c.ok);
    EXPECT_EQ(ticks, c.ok ? c.ticks : 12345u);
  }
}

TEST_F(ChildHelperTest, ResidentBytesFollowsTheChild) {
  Start();
  std::uint64_t before = helper_.ResidentBytes();
  EXPECT_GT(before, 0u);
  EXPECT_EQ(AskOk(helper_, "eat " + std::to_string(64ull << 20)), "ate");
  EXPECT_GE(helper_.ResidentBytes(), before + (64ull << 20) - (1ull << 20));
  helper_.Kill();
  EXPECT_EQ(helper_.ResidentBytes(), 0u);
}

}  // namespace

namespace {

// A stop's end: helpers busy with a long piece of work (here: one that never answers) are
// killed at once, their exchange fails as a death that says the stop ended it, a helper started
// while the end lasts goes at once too, and once it is over helpers start and work again.
TEST_F(ChildHelperTest, AStopEndsTheHelpersThatStillWork) {
  ChildHelper second;
  Start();
  std::string error;
  ASSERT_TRUE(second.Start(TestChild(), error)) << error;
  const pid_t grandchild = std::stoi(AskOk(helper_, "grandchild"));
  ASSERT_EQ(helper_.Send("sleep 600000", Generous()), Status::Ok);
  ASSERT_EQ(second.Send("spin", Generous()), Status::Ok);
  EXPECT_FALSE(platform::process::ConversionsEnding());

  EXPECT_EQ(platform::process::EndConversions(), 2u);
  EXPECT_TRUE(platform::process::ConversionsEnding());
  std::string answer;
  EXPECT_EQ(helper_.Receive(answer, Generous(), kMaxAnswer), Status::Died);
  EXPECT_EQ(second.Receive(answer, Generous(), kMaxAnswer), Status::Died);
  EXPECT_TRUE(helper_.EndedByStop());
  EXPECT_TRUE(second.EndedByStop());
  EXPECT_EQ(helper_.End(), "ended by the server's stop");
  EXPECT_FALSE(Alive(grandchild));

  // Started while the end lasts: gone before its first answer.
  ASSERT_TRUE(helper_.Start(TestChild(), error)) << error;
  EXPECT_EQ(Ask(helper_, "echo late", answer), Status::Died);
  EXPECT_TRUE(helper_.EndedByStop());

  platform::process::FinishEndingConversions();
  EXPECT_FALSE(platform::process::ConversionsEnding());
  Start();
  EXPECT_EQ(AskOk(helper_, "echo again"), "again");
  helper_.Kill();
  EXPECT_FALSE(helper_.EndedByStop()) << "a helper its owner kills is no stop's";
  EXPECT_EQ(helper_.End(), "killed by signal 9");
}

}  // namespace

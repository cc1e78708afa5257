#include "platform/process/ChildHelper.h"
#include "platform/process/ProcessState.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process/FramedChannel.h"

namespace platform::process {
namespace {

// True when some process of group `pgid` is alive; zombies (ended, waiting for whoever inherited
// them to reap them) do not count: they hold no resources but a process-table slot, and their
// reaper may be an init that never reaps.
bool GroupHasLiveMember(pid_t pgid) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool live = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;  // ended meanwhile
    char buffer[512];
    std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses, so parse
    // from the last ')'.
    const char* close = strrchr(buffer, ')');
    if (close == nullptr) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  closedir(proc);
  return live;
}

}  // namespace

ChildHelper::~ChildHelper() { Kill(); }

bool ChildHelper::Start(const ChildSpec& spec, std::string& error) {
  Kill();
  end_.clear();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "cannot start " + spec.program + ": no socket for its channel: " + strerror(errno);
    return false;
  }
  ExecRequest request;
  request.program = spec.program;
  request.argv.push_back(spec.program);
  request.argv.insert(request.argv.end(), spec.arguments.begin(), spec.arguments.end());
  request.environment = spec.environment;
  request.workingDirectory = spec.workingDirectory.empty() ? "/" : spec.workingDirectory;
  request.limits = spec.limits;
  request.stdinFd = pair[1];
  request.stdoutFd = pair[1];
  request.stderrFd = spec.stderrFd;
  request.ownProcessGroup = true;
  request.dieWithParentThread = true;
  pid_t pid = Spawn(request, error);
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return false;
  }
  pid_ = pid;
  socket_ = pair[0];
  endedByStop_ = false;
  processorTimeAtEnd_.reset();
  // From now until it is reaped, a stop's EndConversions may end it.
  EnterHelperGroup(pid);
  return true;
}

bool ChildHelper::Running() const {
  if (pid_ <= 0) return false;
  // Looks without reaping (WNOWAIT): the status stays for Kill() to collect.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != ECHILD;
  }
  return info.si_pid == 0;
}

pid_t ChildHelper::Pid() const { return pid_; }

ChildHelper::Status ChildHelper::Send(std::string_view frame,
                                      std::chrono::steady_clock::time_point deadline) {
  if (pid_ <= 0 || socket_ < 0) return Status::NotRunning;
  switch (WriteFrameBy(socket_, frame, deadline)) {
    case FrameIo::Ok: return Status::Ok;
    case FrameIo::TimedOut: return Fail(Status::TimedOut);
    case FrameIo::TooBig: return Fail(Status::BadAnswer);
    case FrameIo::Closed:
    case FrameIo::Error: break;
  }
  return Fail(Status::Died);
}

ChildHelper::Status ChildHelper::Receive(std::string& frame,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::size_t maxAnswerBytes) {
  frame.clear();
  if (pid_ <= 0 || socket_ < 0) return Status::NotRunning;
  switch (ReadFrameBy(socket_, frame, maxAnswerBytes, deadline)) {
    case FrameIo::Ok: return Status::Ok;
    case FrameIo::TimedOut: return Fail(Status::TimedOut);
    case FrameIo::TooBig: return Fail(Status::BadAnswer);
    case FrameIo::Closed:
    case FrameIo::Error: break;
  }
  return Fail(Status::Died);
}

ChildHelper::Status ChildHelper::Fail(Status status) {
  Kill();
  return status;
}

void ChildHelper::CloseChannel() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

void ChildHelper::Kill() {
  if (pid_ <= 0) {
    CloseChannel();
    return;
  }
  const pid_t group = pid_;  // the child leads its own group
  // Read before the kill: once reaped, the child's figures are gone with it.
  processorTimeAtEnd_ = ProcessorTime();
  // Kill before closing the channel: a child that saw its input end first could exit on its own
  // before the signal, and End() would then depend on the scheduler.
  kill(-group, SIGKILL);
  CloseChannel();
  // Left before it is reaped: the group id names no other group while it is entered.
  endedByStop_ = HelperGroupEnded(group);
  LeaveHelperGroup(group);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  end_ = endedByStop_        ? std::string("ended by the server's stop")
         : reaped == pid_    ? DescribeWaitStatus(status)
                             : "ended (its exit status was collected elsewhere in the process)";
  pid_ = 0;

  // The group outlives its leader while a grandchild lives; those were sent SIGKILL with it but
  // may take a moment to go (a large address space takes time to tear down). Wait until none is
  // left alive, bounded so that a process stuck in the kernel cannot hang the owner for good.
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (kill(-group, SIGKILL) != 0 && errno == ESRCH) return;
    if (!GroupHasLiveMember(group)) return;
    if (std::chrono::steady_clock::now() >= bound) return;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

namespace {

// One "<field>:	   12345 kB" figure of /proc/<pid>/status in bytes; 0 when missing.
std::uint64_t StatusKibField(pid_t pid, std::string_view field) {
  if (pid <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() <= field.size() || line.compare(0, field.size(), field) != 0 || line[field.size()] != ':') continue;
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(line.c_str() + field.size() + 1, &end, 10);
    return static_cast<std::uint64_t>(kib) * 1024;
  }
  return 0;
}

}  // namespace

bool ProcessorTicksOfStat(std::string_view statLine, std::uint64_t& ticks) {
  const std::size_t close = statLine.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = statLine.substr(close + 1);
  // Field 3 (the state) is the first after the name; utime is field 14.
  constexpr int kFirstField = 3;
  constexpr int kUtime = 14;
  constexpr int kCstime = 17;
  std::uint64_t sum = 0;
  for (int field = kFirstField; field <= kCstime; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field < kUtime) continue;
    std::uint64_t number = 0;
    const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || stop != value.data() + value.size() || value.empty()) return false;
    if (number > std::numeric_limits<std::uint64_t>::max() - sum) return false;
    sum += number;
  }
  ticks = sum;
  return true;
}

std::optional<std::chrono::milliseconds> ChildHelper::ProcessorTime() const {
  if (pid_ <= 0) return processorTimeAtEnd_;
  // Read whole: the name may hold a line break of the process's choosing.
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat", std::ios::binary);
  char buffer[2048];
  file.read(buffer, sizeof buffer);
  const std::string_view line(buffer, static_cast<std::size_t>(file.gcount()));
  std::uint64_t ticks = 0;
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0 || !ProcessorTicksOfStat(line, ticks)) return std::nullopt;
  const std::uint64_t perSecondTicks = static_cast<std::uint64_t>(perSecond);
  return std::chrono::milliseconds(ticks / perSecondTicks * 1000 + ticks % perSecondTicks * 1000 / perSecondTicks);
}

std::uint64_t ChildHelper::ResidentBytes() const { return StatusKibField(pid_, "VmRSS"); }

std::uint64_t ChildHelper::AddressSpaceBytes() const { return StatusKibField(pid_, "VmSize"); }

bool ChildHelper::AwaitAnswer(std::chrono::steady_clock::time_point until) const {
  if (pid_ <= 0 || socket_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
    pollfd channel{socket_, POLLIN, 0};
    const int ready = ::poll(&channel, 1, wait);
    if (ready > 0) return true;  // an answer, or the end of the channel: Receive tells which
    if (ready < 0 && errno != EINTR) return true;  // let Receive meet the error and say so
    if (ready == 0 && wait == 0) return false;
  }
}

bool ChildHelper::LowerPriority(int niceness) {
  if (pid_ <= 0) return false;
  // The child leads its group: its pid is the group's id. The group's figure is that of its
  // member of the highest priority: already as low as asked (a server that itself runs at a
  // lower priority), nothing is changed, since raising it is not this call's to do.
  const id_t group = static_cast<id_t>(pid_);
  niceness = std::clamp(niceness, 0, 19);
  errno = 0;
  const int now = ::getpriority(PRIO_PGRP, group);
  if (errno != 0) return false;
  if (now >= niceness) return true;
  return ::setpriority(PRIO_PGRP, group, niceness) == 0;
}

bool ChildHelper::LimitAddressSpace(std::uint64_t bytes) {
  if (pid_ <= 0 || bytes == 0) return false;
  rlimit now{};
  if (::prlimit(pid_, RLIMIT_AS, nullptr, &now) != 0) return false;
  if (now.rlim_max != RLIM_INFINITY && bytes > now.rlim_max) return false;
  const rlimit wanted{static_cast<rlim_t>(bytes), now.rlim_max};
  return ::prlimit(pid_, RLIMIT_AS, &wanted, nullptr) == 0;
}

std::string ChildHelper::End() const { return end_; }

std::string_view StatusName(ChildHelper::Status status) {
  switch (status) {
    case ChildHelper::Status::Ok: return "ok";
    case ChildHelper::Status::TimedOut: return "timed out";
    case ChildHelper::Status::Died: return "died";
    case ChildHelper::Status::BadAnswer: return "gave a malformed answer";
    case ChildHelper::Status::NotRunning: return "not running";
  }
  return "unknown";
}

}  // namespace platform::process

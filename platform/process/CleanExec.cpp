#include "platform/process/CleanExec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace platform::process {
namespace {

// The step of the child's start that failed, sent back over the error pipe with its errno.
enum class Step : int { PDeathSig, ProcessGroup, Descriptors, Limits, Folder, Exec };

struct ChildFailure {
  Step step;
  int error;
};

// One resource limit to set in the child.
struct Limit {
  int resource;
  rlimit value;
};

// Everything the child uses after vfork(), built before it: no allocation happens in the child.
struct Prepared {
  const char* program = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* folder = nullptr;  // null: stay
  std::array<Limit, 5> limits{};
  std::size_t limitCount = 0;
  std::array<int, 3> stdio{-1, -1, -1};
  bool ownProcessGroup = true;
  bool dieWithParentThread = true;
  pid_t parent = 0;
};

rlim_t ToRlim(std::uint64_t value) {
  return value >= static_cast<std::uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

[[noreturn]] void FailInChild(int errorFd, Step step) {
  ChildFailure failure{step, errno};
  // Nothing more can be done if the pipe is gone: the parent then sees the exit status only.
  ssize_t ignored = write(errorFd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// Closes every descriptor from `first` up, but `keep`.
void CloseFrom(int first, int keep) {
  auto closeRange = [](unsigned low, unsigned high) {
    if (low > high) return;
    if (close_range(low, high, 0) == 0) return;
    // Kernels without close_range: close what the descriptor limit allows.
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (unsigned fd = low; fd <= high && fd < static_cast<unsigned>(max); ++fd) close(static_cast<int>(fd));
  };
  if (keep >= first) {
    closeRange(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1));
    closeRange(static_cast<unsigned>(keep + 1), UINT_MAX);
  } else {
    closeRange(static_cast<unsigned>(first), UINT_MAX);
  }
}

// The child's side, between vfork() and execve(): async-signal-safe calls only, nothing that
// writes this process's memory but its own frame (and errno).
[[noreturn]] void RunChild(const Prepared& p, int errorFd) {
  if (p.dieWithParentThread) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailInChild(errorFd, Step::PDeathSig);
    // The parent may have ended between vfork() and prctl(): then nobody will ever kill us.
    if (getppid() != p.parent) _exit(127);
  }
  if (p.ownProcessGroup && setpgid(0, 0) != 0) FailInChild(errorFd, Step::ProcessGroup);

  // Default action for every signal (an ignored SIGPIPE or SIGCHLD would survive execve), then
  // unblock them all; the parent blocked every signal around vfork(), so none of its handlers
  // can run here in between.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &byDefault, nullptr);  // fails harmlessly for signals the C library reserves
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move the error pipe and the three sources above 2 first, so that placing one source on
  // 0, 1 or 2 never overwrites another that still has to be placed there.
  int moved = fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) FailInChild(errorFd, Step::Descriptors);
  errorFd = moved;
  std::array<int, 3> high{};
  for (int i = 0; i < 3; ++i) {
    int source = p.stdio[static_cast<std::size_t>(i)];
    if (source < 0) {
      source = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) FailInChild(errorFd, Step::Descriptors);
    }
    high[static_cast<std::size_t>(i)] = fcntl(source, F_DUPFD, 3);
    if (high[static_cast<std::size_t>(i)] < 0) FailInChild(errorFd, Step::Descriptors);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(high[static_cast<std::size_t>(i)], i) < 0) FailInChild(errorFd, Step::Descriptors);
  }
  CloseFrom(3, errorFd);

  for (std::size_t i = 0; i < p.limitCount; ++i) {
    if (setrlimit(p.limits[i].resource, &p.limits[i].value) != 0) FailInChild(errorFd, Step::Limits);
  }
  if (p.folder != nullptr && chdir(p.folder) != 0) FailInChild(errorFd, Step::Folder);

  execve(p.program, p.argv.data(), p.envp.data());
  FailInChild(errorFd, Step::Exec);
}

std::string Describe(const ExecRequest& request, const ChildFailure& failure) {
  std::string reason = strerror(failure.error);
  switch (failure.step) {
    case Step::PDeathSig: return "cannot tie " + request.program + " to its parent: " + reason;
    case Step::ProcessGroup: return "cannot give " + request.program + " a process group: " + reason;
    case Step::Descriptors: return "cannot set up the descriptors of " + request.program + ": " + reason;
    case Step::Limits: return "cannot set the resource limits of " + request.program + ": " + reason;
    case Step::Folder:
      return "cannot enter " + request.workingDirectory + " for " + request.program + ": " + reason;
    case Step::Exec: break;
  }
  return "cannot start " + request.program + ": " + reason;
}

void WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

pid_t Spawn(const ExecRequest& request, std::string& error) {
  error.clear();
  if (request.program.empty() || request.program.front() != '/') {
    error = "cannot start '" + request.program + "': the program must be given by its absolute path";
    return -1;
  }

  // Everything the child reads, built now: strings stay in `request` and `storage`.
  Prepared p;
  p.program = request.program.c_str();
  std::vector<std::string> argv = request.argv;
  if (argv.empty()) argv.push_back(request.program);
  for (auto& arg : argv) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);
  std::vector<std::string> environment = request.environment;
  for (auto& entry : environment) p.envp.push_back(entry.data());
  p.envp.push_back(nullptr);
  if (!request.workingDirectory.empty()) p.folder = request.workingDirectory.c_str();
  auto addLimit = [&p](int resource, rlim_t soft, rlim_t hard) {
    p.limits[p.limitCount++] = Limit{resource, rlimit{soft, hard}};
  };
  const ChildLimits& limits = request.limits;
  if (limits.addressSpaceBytes != 0) {
    const std::uint64_t soft = limits.addressSpaceStartBytes != 0 && limits.addressSpaceStartBytes < limits.addressSpaceBytes
                                   ? limits.addressSpaceStartBytes
                                   : limits.addressSpaceBytes;
    addLimit(RLIMIT_AS, ToRlim(soft), ToRlim(limits.addressSpaceBytes));
  }
  if (limits.cpuSeconds != 0) {
    // The hard limit one second above the soft one: at the soft limit the child gets SIGXCPU
    // (and dies of it, its action being the default); were both equal, the kernel would send
    // SIGKILL first and the end would not say that the CPU limit was the cause.
    addLimit(RLIMIT_CPU, ToRlim(limits.cpuSeconds), ToRlim(limits.cpuSeconds + 1));
  }
  if (limits.fileSizeBytes != 0) {
    addLimit(RLIMIT_FSIZE, ToRlim(limits.fileSizeBytes), ToRlim(limits.fileSizeBytes));
  }
  if (limits.openFiles != 0) addLimit(RLIMIT_NOFILE, ToRlim(limits.openFiles), ToRlim(limits.openFiles));
  if (limits.noCoreDump) addLimit(RLIMIT_CORE, 0, 0);
  p.stdio = {request.stdinFd, request.stdoutFd, request.stderrFd};
  p.ownProcessGroup = request.ownProcessGroup;
  p.dieWithParentThread = request.dieWithParentThread;
  p.parent = getpid();

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    error = "cannot start " + request.program + ": " + strerror(errno);
    return -1;
  }

  // Block every signal across the start: the child must not run one of our handlers before it
  // has put every signal back to its default action.
  //
  // vfork, not fork: the child borrows this process's memory until its execve, and this thread
  // waits until then. A fork of a large, many-threaded server copies its page tables, and every
  // thread then takes a fault at its first write to each page; the views that spawn a helper
  // per conversion paid that each time. The child only reads `p`, writes its own frame and
  // errno, and ends in execve or _exit, as a vfork child must.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = vfork();
  if (pid == 0) {
    close(errorPipe[0]);
    RunChild(p, errorPipe[1]);
  }
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(errorPipe[1]);
  if (pid < 0) {
    close(errorPipe[0]);
    error = "cannot start " + request.program + ": " + strerror(forkError);
    return -1;
  }

  // End of file on the pipe: the exec succeeded (the pipe was close-on-exec). A record: a step
  // failed and the child is exiting.
  ChildFailure failure{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = read(errorPipe[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof failure) break;
  }
  close(errorPipe[0]);
  if (got == 0) return pid;
  WaitFor(pid);
  if (got < sizeof failure) failure = ChildFailure{Step::Exec, EIO};
  error = Describe(request, failure);
  return -1;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace platform::process

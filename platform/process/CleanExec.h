// Starting a program in a clean state: the one place that starts a child process and execs.
//
// The child gets exactly what the request names and nothing the parent happened to hold: the
// given standard descriptors (every other descriptor is closed, CLOEXEC or not), the given
// environment and nothing else, an empty signal mask and every signal at its default action (a
// server that ignores SIGPIPE must not hand that on), its own process group, the resource
// limits asked for, and optionally death with the thread that started it.
//
// Everything the child needs is prepared before vfork(); between vfork() and execve() the child
// makes only async-signal-safe calls (the parent may be multithreaded) and writes no memory of
// the parent's but its own stack frame (a vfork child borrows the parent's memory). A failure
// of any step there (a missing program, a working folder that cannot be entered, a limit that
// cannot be set) comes back to Spawn() through a close-on-exec pipe, so it is reported as an
// error of the start and never as an exit status.
//
// Trap: the child is an ordinary child of this process. Whoever calls waitpid(-1, ...) or sets
// SIGCHLD to SIG_IGN steals its exit status; the owner then sees it as ended with an unknown
// status (see ChildHelper::End()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::process {

// Resource limits for a child; 0 leaves a limit as inherited. Soft and hard limits are both set
// to the value (the address space's soft one may start lower), so the child cannot raise them
// again.
struct ChildLimits {
  std::uint64_t addressSpaceBytes = 0;  // RLIMIT_AS: allocations beyond it fail
  // Below addressSpaceBytes: the child starts held to this much address space (the soft limit),
  // which its owner may raise later up to addressSpaceBytes (the hard limit; ChildHelper::
  // LimitAddressSpace); 0 or not below it: the soft limit is the hard one.
  std::uint64_t addressSpaceStartBytes = 0;
  std::uint64_t cpuSeconds = 0;         // RLIMIT_CPU: SIGXCPU (default action: death) beyond it
  std::uint64_t fileSizeBytes = 0;      // RLIMIT_FSIZE: SIGXFSZ (default action: death) beyond it
  std::uint64_t openFiles = 0;          // RLIMIT_NOFILE
  bool noCoreDump = true;               // RLIMIT_CORE 0: a crashing helper leaves no core file
};

struct ExecRequest {
  // Absolute path of the program; never searched on PATH (a relative path is refused).
  std::string program;
  // The whole argv, argv[0] included; empty: argv[0] is `program`.
  std::vector<std::string> argv;
  // "NAME=value" entries: the child's whole environment (nothing is inherited).
  std::vector<std::string> environment;
  // The child changes into this folder; empty: it stays in the parent's.
  std::string workingDirectory;
  ChildLimits limits;
  // Descriptors of this process that become the child's 0, 1 and 2; -1 gives /dev/null. They
  // stay open in the parent (the caller closes its copies).
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child leads a new process group (its pgid is its pid), so that the group can be killed
  // as a whole, grandchildren included.
  bool ownProcessGroup = true;
  // PR_SET_PDEATHSIG(SIGKILL): the child dies when the *thread* that called Spawn() ends (not
  // only the process). Start children from the thread that owns them.
  bool dieWithParentThread = true;
};

// Forks and execs `request`. Returns the child's pid, or -1 with `error` saying which step
// failed and why ("cannot start /x/y: No such file or directory"); a child that failed is reaped
// before the return.
pid_t Spawn(const ExecRequest& request, std::string& error);

// Describes a wait status: "exited with 3", "killed by signal 9".
std::string DescribeWaitStatus(int status);

}  // namespace platform::process

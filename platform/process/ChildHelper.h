// A helper process that does risky work (parsing hostile documents) for the server: it runs in
// its own process group under resource limits, is spoken to in whole frames over one socket,
// and can always be killed and reaped, grandchildren included, without the server ever seeing
// a signal from it.
//
//   ChildHelper helper;
//   ChildSpec spec;
//   spec.program = "/opt/quodeck/Engine/quodeck-office-helper";
//   spec.limits.addressSpaceBytes = 4ull << 30;
//   if (!helper.Start(spec, error)) ...
//   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
//   if (helper.Send(request, deadline) == ChildHelper::Status::Ok &&
//       helper.Receive(answer, deadline, 64 << 20) == ChildHelper::Status::Ok) ...
//   else: the helper is already killed and reaped; helper.End() says how it ended.
//
// Every failure of an exchange (time limit, death, malformed answer) kills the whole group and
// reaps the child before the call returns, so the owner never holds a half-broken helper: it
// starts a fresh one for the next request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/CleanExec.h"

namespace platform::process {

struct ChildSpec {
  std::string program;                 // absolute path; never searched on PATH
  std::vector<std::string> arguments;  // argv[1..]; argv[0] is `program`
  std::vector<std::string> environment;  // "NAME=value" the child gets; nothing else is inherited
  std::string workingDirectory;        // empty: "/"
  ChildLimits limits;
  // A descriptor of this process that becomes the child's stderr (a log file); -1: /dev/null.
  // It stays open in the parent.
  int stderrFd = -1;
};

// One helper process in its own process group, talking over one AF_UNIX socketpair that is its
// stdin and stdout (stderr goes to /dev/null or ChildSpec::stderrFd). The child gets
// PR_SET_PDEATHSIG(SIGKILL): it dies with the thread that started it, so start helpers from the
// thread that owns them. Not thread-safe: one owner.
//
// Trap: a grandchild that leaves the process group (setsid, setpgid) escapes Kill(); the
// helpers we run do not do that. Whoever reaps children with waitpid(-1, ...) elsewhere in the
// process steals the exit status (End() then says so).
class ChildHelper {
 public:
  enum class Status { Ok, TimedOut, Died, BadAnswer, NotRunning };

  ChildHelper() = default;
  ~ChildHelper();  // Kill()
  ChildHelper(const ChildHelper&) = delete;
  ChildHelper& operator=(const ChildHelper&) = delete;

  // Starts the program (killing a previous child first). False with `error` set when it cannot
  // be started: a relative or missing path, not executable, a working folder that cannot be
  // entered, no descriptors left. An exec failure is reported here, never as an exit status.
  bool Start(const ChildSpec& spec, std::string& error);

  // Started and not yet ended. A child that ended on its own is seen without being reaped; it
  // is reaped (and End() set) by the next exchange, Kill() or Start().
  bool Running() const;
  pid_t Pid() const;  // 0 when none, or once reaped

  // Sends one whole frame (FramedChannel framing). Past `deadline` the group is killed and the
  // answer is TimedOut. A child that closed its end or died gives Died (group killed, child
  // reaped); never a SIGPIPE in this process. NotRunning when no child runs. A frame too long
  // for the length field (4 GiB) gives BadAnswer, the child killed like for the others.
  Status Send(std::string_view frame, std::chrono::steady_clock::time_point deadline);
  // Receives one whole frame into `frame`. As Send; a frame announced above `maxAnswerBytes`
  // gives BadAnswer (group killed, child reaped). `frame` is cleared unless the answer is Ok.
  Status Receive(std::string& frame, std::chrono::steady_clock::time_point deadline,
                 std::size_t maxAnswerBytes);

  // Kills the whole process group with SIGKILL, reaps the child, and waits (bounded, about
  // 10 s) until no live process of the group is left. Safe to call twice or when nothing runs.
  void Kill();

  // Resident memory of the child in bytes (VmRSS of /proc/<pid>/status), 0 when unknown or
  // when none runs.
  std::uint64_t ResidentBytes() const;

  // The processor time the child has used: the user and system time of all its threads and of
  // the children it has waited for (utime, stime, cutime and cstime of /proc/<pid>/stat), in
  // steps of the kernel's clock tick (10 ms). While the child runs (or has ended and is not yet
  // reaped), the figure now; once Kill() or a failed exchange ended it, the figure read just
  // before the kill, so that an owner can still judge what the child did until its time limit
  // passed: a child that was stopped, hung asleep or found no free processor has little to
  // show for the time. Empty when no child was started, or /proc could not be read for it.
  // A helper that serves several requests: the difference of two readings is one request's.
  std::optional<std::chrono::milliseconds> ProcessorTime() const;

  // Total mapped address space of the child in bytes (VmSize of /proc/<pid>/status), the
  // figure its address-space limit bounds; 0 when unknown or when none runs.
  std::uint64_t AddressSpaceBytes() const;

  // Waits until the child has written something for this side to read (or closed its end, or
  // died), or until `until` passes: true when there is something to read, false at `until`.
  // Reads nothing and kills nothing: a late answer stays for Receive. False when none runs.
  bool AwaitAnswer(std::chrono::steady_clock::time_point until) const;

  // Lowers the processor priority of the child's whole process group, every thread of every
  // process in it (and the threads they start from now on, which inherit it), to `niceness`
  // (setpriority: 0 the normal priority, 19 the lowest), so that it runs when others leave a
  // processor free; a group already that low (started by a server that runs lower) is left as
  // it is. It is never raised again: an unprivileged server could not lower it back, so a
  // helper that gave way stays so until it ends. False when none runs or the kernel refuses.
  bool LowerPriority(int niceness);

  // Sets the running child's address-space limit (RLIMIT_AS, soft) to `bytes`, for the work it
  // is given next: lower than it was started under, or back up to that (never above: the hard
  // limit stays what the start set, and the child itself cannot raise either). Allocations that
  // would take the child past it fail from now on; what is mapped already stays. False when
  // none runs, `bytes` is 0 or above the hard limit, or the kernel refuses.
  bool LimitAddressSpace(std::uint64_t bytes);

  // How the reaped child ended: "exited with 3", "killed by signal 9", "ended by the server's
  // stop"; "" while running or when none was started.
  std::string End() const;
  // The reaped child was ended by the server's stop (ProcessState.h, EndConversions): the
  // exchange that failed then failed for the stop, not for the work it was given.
  bool EndedByStop() const { return endedByStop_; }

 private:
  Status Fail(Status status);
  void CloseChannel();

  pid_t pid_ = 0;
  int socket_ = -1;
  std::string end_;
  bool endedByStop_ = false;
  std::optional<std::chrono::milliseconds> processorTimeAtEnd_;  // ProcessorTime() once killed
};

// The clock ticks of processor time the text of /proc/<pid>/stat gives: the sum of its fields
// 14 to 17 (utime, stime, cutime, cstime), read after the last ")" since the process name
// before it (field 2, in parentheses) may hold blanks, parentheses and line breaks of the
// process's own choosing. False when there are no such fields, a field is not a decimal number,
// or the sum does not fit.
bool ProcessorTicksOfStat(std::string_view statLine, std::uint64_t& ticks);

// The name of a status for logs and descriptions: "ok", "timed out", "died", ...
std::string_view StatusName(ChildHelper::Status status);

}  // namespace platform::process

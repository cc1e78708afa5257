// A child process for tests: a server the test talks to (slapd, krb5kdc, the host) or a tool it
// runs to the end (ldapadd, kdb5_util).
//
//   quodeck::test::ChildProcess slapd;
//   ChildOptions options;
//   options.argv = {"/usr/sbin/slapd", "-f", conf, "-h", uri, "-d", "0"};
//   options.logFile = folder / "slapd.log";
//   ASSERT_TRUE(slapd.Start(options, error)) << error;
//   ASSERT_TRUE(slapd.WaitForPort(port, std::chrono::seconds(15), error)) << error;
//   ...
//   slapd.Stop();   // also done by the destructor
//
// Every wait is bounded and says why it failed (the child's exit and the tail of its output).
// The child runs in a process group of its own; Stop() sends SIGTERM to the group, SIGKILL after
// a grace period, and always reaps the child, so no zombie and no endless wait is left behind.
// The child is also killed when the thread that started it ends (PR_SET_PDEATHSIG), so a test
// process that dies leaves no server behind: start children from the test's own thread.
//
// Not thread-safe, except Output(), which may be called while the child writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quodeck::test {

struct ChildOptions {
  // The program and its arguments. A program without a '/' is looked up in the PATH of the
  // child's environment.
  std::vector<std::string> argv;
  // Changes to this process's environment for the child: "NAME=value" sets NAME, a bare "NAME"
  // removes it.
  std::vector<std::string> env;
  // The child's working folder; empty keeps this process's.
  std::filesystem::path folder;
  // When set, stdout and stderr are appended to this file (created with mode 0600); otherwise
  // they go to a pipe that the helper reads into memory. stdin is /dev/null.
  std::filesystem::path logFile;
};

class ChildProcess {
 public:
  using Duration = std::chrono::milliseconds;

  ChildProcess();
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child (stopping a previous one first). False, with the reason in `error`, when
  // the program cannot be found or run, or the log file or working folder is unusable: an exec
  // failure is reported here, never as an exit status.
  bool Start(const ChildOptions& options, std::string& error);

  // Waits at most `bound` until something accepts TCP connections on 127.0.0.1:`port`. False,
  // with the reason, when the child ends first or the bound passes.
  bool WaitForPort(int port, Duration bound, std::string& error);
  // Waits at most `bound` until a line of the output contains `fragment` (a last line without
  // its newline counts once the child has ended). False, with the reason, when the child ends
  // without writing it or the bound passes.
  bool WaitForLine(const std::string& fragment, Duration bound, std::string& error);
  // Waits at most `bound` for the child to end by itself (and reaps it); true when it has.
  bool WaitForExit(Duration bound);

  // Ends the child: SIGTERM to its process group, SIGKILL to the group when it is still there
  // after `grace`, then reaps it and kills what is left of the group. Safe to call twice and
  // when nothing was started.
  void Stop(Duration grace = std::chrono::seconds(5));

  // True from a successful Start until the child is seen to end (reaps it then).
  bool Running();
  pid_t Pid() const;
  // The raw wait status of the ended child; empty while it runs or when none was started.
  std::optional<int> Status() const;
  // "running", "exited with code 3", "ended by signal 9 (KILL)", "not started".
  std::string Describe() const;

  // Everything the child wrote to stdout and stderr so far.
  std::string Output() const;
  // The last `max` characters of Output(), for failure messages.
  std::string OutputTail(std::size_t max = 2000) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a tool to its end within `bound` (stopped when it takes longer). True when it exited with
// code 0; otherwise false, with its argv[0], how it ended and the tail of its output in `error`.
bool RunToEnd(const ChildOptions& options, ChildProcess::Duration bound, std::string& error);

}  // namespace quodeck::test

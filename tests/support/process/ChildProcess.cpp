#include "tests/support/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process/CleanExec.h"
#include "tests/support/process/LoopbackPort.h"

extern char** environ;

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often the bounded waits look again. Short enough to add nothing noticeable to a test.
constexpr std::chrono::milliseconds kPollInterval{10};
// How long a SIGKILLed child may take to be reaped before it is given up on.
constexpr std::chrono::seconds kKillBound{5};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string Name(const std::string& key) { return key.substr(0, key.find('=')); }

// This process's environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = Name(change);
    std::erase_if(env, [&name](const std::string& entry) { return Name(entry) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// `program` itself when it holds a '/', else its first executable match in the PATH of `env`.
std::string ResolveProgram(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/bin:/bin";
  for (const std::string& entry : env)
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// True when a line of `text` contains `fragment`; the last line counts without its newline
// only when `ended` (a running child may still be writing it).
bool HasLine(const std::string& text, const std::string& fragment, bool ended) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      if (!ended) return false;
      end = text.size();
    }
    if (std::string_view(text).substr(start, end - start).find(fragment) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

std::string Millis(ChildProcess::Duration bound) { return std::to_string(bound.count()) + " ms"; }

}  // namespace

struct ChildProcess::Impl {
  std::string program;  // argv[0], for messages
  pid_t pid = -1;
  bool started = false;
  std::optional<int> status;
  fs::path logFile;

  // Pipe mode: a reader thread copies the child's output into `output` until the pipe ends or
  // it is woken through `wakeWrite`.
  int outRead = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::string output;

  void Read() {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{outRead, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        ssize_t n = ::read(outRead, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex);
          output.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;  // end of the output
      }
      if (fds[1].revents != 0) {
        // The child has ended: take what is left in the pipe, but wait for nobody that may
        // still hold it open (a grandchild that left the group).
        ssize_t n;
        while ((n = ::read(outRead, buffer, sizeof buffer)) > 0) {
          std::lock_guard<std::mutex> lock(mutex);
          output.append(buffer, static_cast<std::size_t>(n));
        }
        return;
      }
    }
  }

  void FinishReader() {
    if (reader.joinable()) {
      const char wake = 1;
      (void)!::write(wakeWrite, &wake, 1);
      reader.join();
    }
    CloseFd(outRead);
    CloseFd(wakeRead);
    CloseFd(wakeWrite);
  }

  // Reaps the child when it has ended; true when none is left to wait for. Once the child has
  // ended its whole output has been read.
  bool TryReap() {
    if (pid <= 0) return true;
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      status = raw;
    } else if (!(r < 0 && errno == ECHILD)) {  // ECHILD: reaped by someone else
      return false;
    }
    pid = -1;
    FinishReader();
    return true;
  }

  bool WaitEnded(Clock::time_point deadline) {
    while (!TryReap()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }

  std::string Text() const {
    if (!logFile.empty()) {
      std::ifstream in(logFile, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    std::lock_guard<std::mutex> lock(mutex);
    return output;
  }
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const ChildOptions& options, std::string& error) {
  Stop();
  Impl& s = *impl_;
  s.started = false;
  s.status.reset();
  s.output.clear();
  s.logFile = options.logFile;
  if (options.argv.empty()) {
    error = "no program to start";
    return false;
  }
  s.program = options.argv[0];

  std::vector<std::string> env = ChildEnvironment(options.env);
  std::string path = ResolveProgram(options.argv[0], env);
  // A relative path with a '/' names a program below the child's working folder, as exec in
  // that folder would have found it.
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    path = (fs::absolute(options.folder.empty() ? fs::current_path(ec) : options.folder, ec) / path)
               .lexically_normal()
               .string();
  }
  if (path.empty()) {
    error = "cannot start " + s.program + ": not found in PATH";
    return false;
  }
  platform::process::ExecRequest request;
  request.program = path;
  request.argv = options.argv;
  request.environment = std::move(env);
  request.workingDirectory = options.folder.string();
  request.limits.noCoreDump = false;  // the test process's own setting stands

  int output = -1;
  if (!options.logFile.empty()) {
    output = ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0) {
      error = "cannot open " + options.logFile.string() + ": " + std::strerror(errno);
      return false;
    }
  } else {
    int out[2];
    int wake[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      error = std::string("cannot make a pipe: ") + std::strerror(errno);
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    s.outRead = out[0];
    output = out[1];
    s.wakeRead = wake[0];
    s.wakeWrite = wake[1];
    ::fcntl(s.outRead, F_SETFL, ::fcntl(s.outRead, F_GETFL) | O_NONBLOCK);
  }
  // stdin is /dev/null (-1); stdout and stderr both go to the log file or the pipe. The clean
  // start (platform/process/CleanExec.h) gives the child its own group, death with this thread,
  // default signals and none of this process's descriptors, and reports a failed exec here.
  request.stdoutFd = output;
  request.stderrFd = output;
  const pid_t pid = platform::process::Spawn(request, error);
  CloseFd(output);
  if (pid < 0) {
    s.FinishReader();
    return false;
  }
  s.pid = pid;
  s.started = true;
  if (s.outRead >= 0) s.reader = std::thread([&s] { s.Read(); });
  return true;
}

bool ChildProcess::WaitForPort(int port, Duration bound, std::string& error) {
  const auto deadline = Clock::now() + bound;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  for (;;) {
    if (AcceptsOnLoopback(port)) return true;
    if (!Running()) {
      error = impl_->program + " " + Describe() + " before it accepted on " + where + "; output:\n" + OutputTail();
      return false;
    }
    if (Clock::now() >= deadline) {
      error = impl_->program + " did not accept on " + where + " within " + Millis(bound) + "; output:\n" +
              OutputTail();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ChildProcess::WaitForLine(const std::string& fragment, Duration bound, std::string& error) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const bool ended = !Running();  // once ended, the output is complete
    if (HasLine(Output(), fragment, ended)) return true;
    if (ended) {
      error = impl_->program + " " + Describe() + " without a line containing \"" + fragment + "\"; output:\n" +
              OutputTail();
      return false;
    }
    if (Clock::now() >= deadline) {
      error = impl_->program + " wrote no line containing \"" + fragment + "\" within " + Millis(bound) +
              "; output:\n" + OutputTail();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ChildProcess::WaitForExit(Duration bound) { return impl_->WaitEnded(Clock::now() + bound); }

void ChildProcess::Stop(Duration grace) {
  Impl& s = *impl_;
  if (s.pid > 0) {
    const pid_t group = s.pid;
    ::kill(-group, SIGTERM);
    if (!s.WaitEnded(Clock::now() + grace)) {
      ::kill(-group, SIGKILL);
      if (!s.WaitEnded(Clock::now() + kKillBound)) {
        s.pid = -1;  // stuck in the kernel: give up on it rather than hang the test
      }
    }
    ::kill(-group, SIGKILL);  // what the child left of its group
  }
  s.FinishReader();
}

bool ChildProcess::Running() {
  impl_->TryReap();
  return impl_->pid > 0;
}

pid_t ChildProcess::Pid() const { return impl_->pid; }

std::optional<int> ChildProcess::Status() const { return impl_->status; }

std::string ChildProcess::Describe() const {
  const Impl& s = *impl_;
  if (!s.started) return "not started";
  if (s.pid > 0) return "running";
  if (!s.status) return "ended";
  const int raw = *s.status;
  if (WIFEXITED(raw)) return "exited with code " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const char* abbreviation = ::sigabbrev_np(WTERMSIG(raw));
    return "ended by signal " + std::to_string(WTERMSIG(raw)) + (abbreviation ? std::string(" (") + abbreviation + ")" : "");
  }
  return "ended";
}

std::string ChildProcess::Output() const { return impl_->Text(); }

std::string ChildProcess::OutputTail(std::size_t max) const {
  std::string text = Output();
  return text.size() > max ? text.substr(text.size() - max) : text;
}

bool RunToEnd(const ChildOptions& options, ChildProcess::Duration bound, std::string& error) {
  ChildProcess child;
  if (!child.Start(options, error)) return false;
  const std::string& program = options.argv[0];
  if (!child.WaitForExit(bound)) {
    child.Stop();
    error = program + " did not end within " + Millis(bound) + " (stopped); output:\n" + child.OutputTail();
    return false;
  }
  const std::optional<int> status = child.Status();
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
  error = program + " " + child.Describe() + "; output:\n" + child.OutputTail();
  return false;
}

}  // namespace quodeck::test

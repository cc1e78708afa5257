// qd_test_child: a helper process that misbehaves on request, for the tests of
// platform/process. It reads commands as frames on fd 0 and answers frames on fd 1, as a real
// helper does; each command is "verb [arguments]":
//
//   echo <text>        answers <text>
//   sleep <ms>         sleeps, then answers "slept"
//   eat <bytes>        allocates and touches <bytes> (kept); answers "ate" or "no memory"
//   spin               burns CPU for ever, never answers
//   burn <ms>          burns <ms> of its own processor time, then answers "burnt"
//   childburn <ms>     forks a child that burns <ms> of processor time, waits for it (so its
//                      time counts as this process's children's), then answers "burnt"
//   write <path> <n>   writes <n> bytes to <path>; answers "wrote" or "failed: <reason>"
//   grandchild         forks a child that hangs for ever (holding the channel); answers its pid
//   exit <code>        exits with <code> without answering
//   signal <n>         raises signal <n> (its default action) without answering
//   close              answers "closing", closes its end of the channel, hangs for ever
//   half               announces a 100-byte answer, sends 10 bytes of it, exits
//   raw <hex>          writes the bytes <hex> as they are (a malformed frame)
//   big <n>            answers <n> bytes of 'x'
//   env                answers the environment, one entry a line
//   cwd                answers the working folder
//   fds                answers its open descriptors, space-separated
//   limits             answers "as=<> cpu=<> fsize=<> nofile=<> core=<>" (soft limits, "inf")
//   state              answers "pgid=<pgid> pid=<pid> pipe=<default|ignored|handled> blocked=<n>"
//
// With arguments "--exit <code>" it exits at once (a helper that dies at start); with
// "--args" its first answer, before reading anything, is its argv, one a line.
//
// Built without sanitizers: it runs under address-space limits that a sanitizer's shadow
// memory would exceed.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/FramedChannel.h"

extern char** environ;

namespace {

using platform::process::ReadFrame;
using platform::process::WriteFrame;

[[noreturn]] void HangForever() {
  for (;;) pause();
}

std::string LimitText(int resource) {
  rlimit value{};
  if (getrlimit(resource, &value) != 0) return "?";
  if (value.rlim_cur == RLIM_INFINITY) return "inf";
  return std::to_string(static_cast<unsigned long long>(value.rlim_cur));
}

std::string OpenDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = dirfd(dir);
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

std::string SignalState() {
  struct sigaction pipeAction {};
  sigaction(SIGPIPE, nullptr, &pipeAction);
  std::string pipe = pipeAction.sa_handler == SIG_DFL   ? "default"
                     : pipeAction.sa_handler == SIG_IGN ? "ignored"
                                                        : "handled";
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  int blocked = 0;
  for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&mask, sig) == 1 ? 1 : 0;
  return "pgid=" + std::to_string(getpgrp()) + " pid=" + std::to_string(getpid()) + " pipe=" + pipe +
         " blocked=" + std::to_string(blocked);
}

// Spins until this process has used `ms` more of processor time (its own clock, however long
// that takes on a busy machine).
void Burn(unsigned long ms) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<unsigned long long>(t.tv_sec) * 1000000000ull + static_cast<unsigned long long>(t.tv_nsec);
  };
  const unsigned long long until = now() + static_cast<unsigned long long>(ms) * 1000000ull;
  volatile unsigned long counter = 0;
  while (now() < until) {
    for (int i = 0; i < 10000; ++i) counter = counter + 1;
  }
}

std::string Write(const std::string& path, unsigned long long bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::string("failed: ") + strerror(errno);
  std::string block(64 * 1024, 'w');
  while (bytes > 0) {
    std::size_t n = bytes < block.size() ? static_cast<std::size_t>(bytes) : block.size();
    if (std::fwrite(block.data(), 1, n, file) != n) {
      int error = errno;
      std::fclose(file);
      return std::string("failed: ") + strerror(error);
    }
    bytes -= n;
  }
  if (std::fclose(file) != 0) return std::string("failed: ") + strerror(errno);
  return "wrote";
}

void WriteRaw(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs one command; false when the channel is gone.
bool Run(const std::string& command) {
  std::string verb = command.substr(0, command.find(' '));
  std::string rest = command.size() > verb.size() ? command.substr(verb.size() + 1) : "";
  auto answer = [](const std::string& text) { return WriteFrame(1, text); };

  if (verb == "echo") return answer(rest);
  if (verb == "sleep") {
    usleep(static_cast<useconds_t>(std::strtoul(rest.c_str(), nullptr, 10) * 1000));
    return answer("slept");
  }
  if (verb == "eat") {
    std::size_t bytes = std::strtoull(rest.c_str(), nullptr, 10);
    char* memory = static_cast<char*>(std::malloc(bytes));
    if (memory == nullptr) return answer("no memory");
    // Touch every page, so that the memory is resident. Kept on purpose.
    for (std::size_t i = 0; i < bytes; i += 4096) memory[i] = 1;
    return answer("ate");
  }
  if (verb == "spin") {
    volatile unsigned long counter = 0;
    for (;;) counter = counter + 1;
  }
  if (verb == "burn") {
    Burn(std::strtoul(rest.c_str(), nullptr, 10));
    return answer("burnt");
  }
  if (verb == "childburn") {
    pid_t pid = fork();
    if (pid == 0) {
      Burn(std::strtoul(rest.c_str(), nullptr, 10));
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return answer("failed");
    return answer("burnt");
  }
  if (verb == "write") {
    std::size_t space = rest.rfind(' ');
    return answer(Write(rest.substr(0, space), std::strtoull(rest.c_str() + space + 1, nullptr, 10)));
  }
  if (verb == "grandchild") {
    pid_t pid = fork();
    if (pid == 0) HangForever();
    return answer(pid < 0 ? "failed" : std::to_string(pid));
  }
  if (verb == "exit") _exit(std::atoi(rest.c_str()));
  if (verb == "signal") {
    int sig = std::atoi(rest.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
    HangForever();
  }
  if (verb == "close") {
    answer("closing");
    close(0);
    close(1);
    HangForever();
  }
  if (verb == "half") {
    WriteRaw("64000000" + std::string(20, '7'));
    _exit(0);
  }
  if (verb == "raw") {
    WriteRaw(rest);
    return true;
  }
  if (verb == "big") return answer(std::string(std::strtoull(rest.c_str(), nullptr, 10), 'x'));
  if (verb == "env") {
    std::string out;
    for (char** entry = environ; *entry != nullptr; ++entry) out += std::string(*entry) + "\n";
    return answer(out);
  }
  if (verb == "cwd") {
    char folder[4096];
    return answer(getcwd(folder, sizeof folder) != nullptr ? folder : "?");
  }
  if (verb == "fds") return answer(OpenDescriptors());
  if (verb == "limits") {
    return answer("as=" + LimitText(RLIMIT_AS) + " cpu=" + LimitText(RLIMIT_CPU) + " fsize=" +
                  LimitText(RLIMIT_FSIZE) + " nofile=" + LimitText(RLIMIT_NOFILE) + " core=" +
                  LimitText(RLIMIT_CORE));
  }
  if (verb == "state") return answer(SignalState());
  return answer("unknown command: " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--exit") return std::atoi(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--args") {
    std::string out;
    for (int i = 0; i < argc; ++i) out += std::string(argv[i]) + "\n";
    if (!WriteFrame(1, out)) return 1;
  }
  std::string command;
  while (ReadFrame(0, command, 1u << 20)) {
    if (!Run(command)) return 1;
  }
  return 0;
}

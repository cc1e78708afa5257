#include "tests/support/kdc/KdcFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace quodeck::test {
namespace fs = std::filesystem;

namespace {

// The Kerberos server tools live in sbin, which an ordinary user's PATH may lack.
std::string FindTool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');)
      if (!dir.empty()) dirs.push_back(dir);
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.push_back(dir);
  for (const auto& dir : dirs) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A port free for both TCP and UDP on loopback (the KDC serves both on one port).
int FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    if (tcp < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(tcp);
      return 0;
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool udpFree = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (udp >= 0) ::close(udp);
    ::close(tcp);
    if (udpFree) return ntohs(addr.sin_port);
  }
  return 0;
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The current environment with the fixture's profiles in place of any the caller has.
std::vector<std::string> ToolEnvironment(const fs::path& folder) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("KRB5_CONFIG=", 0) == 0 || entry.rfind("KRB5_KDC_PROFILE=", 0) == 0 ||
        entry.rfind("KRB5CCNAME=", 0) == 0 || entry.rfind("KRB5_KTNAME=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("KRB5_CONFIG=" + (folder / "krb5.conf").string());
  env.push_back("KRB5_KDC_PROFILE=" + (folder / "kdc.conf").string());
  env.push_back("KRB5CCNAME=FILE:" + (folder / "tool.ccache").string());
  return env;
}

// Starts argv[0] with the fixture's environment, output appended to <folder>/tools.log.
pid_t Spawn(const fs::path& folder, const std::vector<std::string>& argv, std::string& error) {
  std::vector<std::string> env = ToolEnvironment(folder);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::string log = (folder / "tools.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

std::string RandomText(std::size_t length) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += chars[device() % (sizeof chars - 1)];
  return text;
}

}  // namespace

Kdc::~Kdc() { Stop(); }

bool Kdc::WriteProfiles(std::string& error) {
  const std::string port = std::to_string(port_);
  const std::string& realm = options_.realm;
  std::ofstream krb5(folder_ / "krb5.conf");
  krb5 << "[libdefaults]\n"
       << " default_realm = " << realm << "\n"
       << " dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
       << " dns_canonicalize_hostname = false\n"
       << " udp_preference_limit = 1\n"  // TCP: no lost datagrams on a busy test machine
       << "[realms]\n " << realm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n";
  std::ofstream kdc(folder_ / "kdc.conf");
  kdc << "[kdcdefaults]\n"
      << " kdc_listen = 127.0.0.1:" << port << "\n kdc_tcp_listen = 127.0.0.1:" << port << "\n"
      << "[realms]\n " << realm << " = {\n"
      << "  database_name = " << (folder_ / "principal").string() << "\n"
      << "  key_stash_file = " << (folder_ / "stash").string() << "\n"
      << "  acl_file = " << (folder_ / "kadm5.acl").string() << "\n"
      << "  kdc_listen = 127.0.0.1:" << port << "\n  kdc_tcp_listen = 127.0.0.1:" << port << "\n"
      << " }\n"
      << "[logging]\n kdc = FILE:" << (folder_ / "kdc.log").string() << "\n";
  std::ofstream acl(folder_ / "kadm5.acl");
  krb5.close();
  kdc.close();
  acl.close();
  if (!krb5 || !kdc || !acl) {
    error = "cannot write the profiles in " + folder_.string();
    return false;
  }
  return true;
}

bool Kdc::RunTool(const std::vector<std::string>& argv, std::string& error) {
  pid_t pid = Spawn(folder_, argv, error);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = argv[0] + " failed; output:\n" + Output();
    return false;
  }
  return true;
}

bool Kdc::Admin(const std::string& query, std::string& error) {
  std::string tool = FindTool("kadmin.local");
  if (tool.empty()) {
    error = "kadmin.local not found (install krb5-admin-server)";
    return false;
  }
  return RunTool({tool, "-r", options_.realm, "-q", query}, error);
}

bool Kdc::WaitUntilListening(std::string& error) {
  // Start-up of a local KDC takes milliseconds; the bound only keeps a broken one from
  // hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "krb5kdc exited at start; output:\n" + Output();
      return false;
    }
    if (Listening(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "krb5kdc did not listen on port " + std::to_string(port_) + "; output:\n" + Output();
  return false;
}

bool Kdc::Start(const KdcOptions& options, std::string& error) {
  Stop();
  options_ = options;
  std::string kdb5 = FindTool("kdb5_util"), kdcTool = FindTool("krb5kdc");
  if (kdb5.empty() || kdcTool.empty() || FindTool("kadmin.local").empty()) {
    error = "the Kerberos server tools are missing (install krb5-kdc and krb5-admin-server)";
    return false;
  }
  std::error_code ec;
  folder_ = fs::temp_directory_path() / ("qd-kdc-" + std::to_string(::getpid()) + "-" + RandomText(8));
  fs::create_directories(folder_, ec);
  if (ec) {
    error = "cannot create " + folder_.string() + ": " + ec.message();
    return false;
  }
  fs::permissions(folder_, fs::perms::owner_all, ec);

  // A port can be taken between the probe and the KDC's bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) {
      error = "no free loopback port";
      return false;
    }
    if (!WriteProfiles(error)) return false;
    if (attempt == 0) {
      const std::string& r = options_.realm;
      if (!RunTool({kdb5, "create", "-s", "-r", r, "-P", RandomText(24), "-W"}, error)) return false;
      std::string delegate = options_.serviceMayDelegate ? "+ok_to_auth_as_delegate " : "";
      if (!Admin("addprinc -randkey " + delegate + options_.servicePrincipal + "@" + r, error)) return false;
      for (const auto& user : options_.users)
        if (!Admin("addprinc -randkey " + user + "@" + r, error)) return false;
      for (const auto& user : options_.lockedUsers)
        if (!Admin("addprinc -randkey -allow_tix " + user + "@" + r, error)) return false;
      if (!Admin("ktadd -k " + Keytab().string() + " " + options_.servicePrincipal + "@" + r, error)) return false;
    }
    pid_ = Spawn(folder_, {kdcTool, "-n", "-r", options_.realm}, error);
    if (pid_ < 0) return false;
    if (WaitUntilListening(error)) {
      ::setenv("KRB5_CONFIG", Krb5Conf().c_str(), 1);
      return true;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  return false;
}

void Kdc::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    folder_.clear();
  }
}

std::string Kdc::Output() const {
  std::string text;
  for (const char* name : {"tools.log", "kdc.log"}) {
    std::ifstream in(folder_ / name);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text += std::string("--- ") + name + "\n" + buffer.str();
  }
  return text;
}

}  // namespace quodeck::test

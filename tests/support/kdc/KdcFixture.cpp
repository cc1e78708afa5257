/*
 * Builds a realm on disk and runs a KDC process over it. Start() finds the tools, makes the temp
 * folder, then loops: pick a port, write the profiles, on the first pass create the database,
 * principals and keytab, and launch the KDC. ToolOptions() gives the tools and the KDC the same
 * environment, so they read the same two profiles in folder_. A failed Start() leaves the folder
 * in place, so Output() can still read the logs until Stop() or the next Start().
 */
#include "tests/support/kdc/KdcFixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/process/LoopbackPort.h"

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
  // The fixed folders come after those of PATH, so a tool the caller's PATH names wins.
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.push_back(dir);
  for (const auto& dir : dirs) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Start-up of a local KDC takes milliseconds; the bound only keeps a broken one from hanging
// the test. The tools get longer: a busy machine may be slow to create the database.
constexpr std::chrono::seconds kStartBound{20};
constexpr std::chrono::seconds kToolBound{60};

// The tools and the KDC see the fixture's profiles in place of any the caller has.
ChildOptions ToolOptions(const fs::path& folder, const std::vector<std::string>& argv) {
  ChildOptions options;
  options.argv = argv;
  options.env = {"KRB5_CONFIG=" + (folder / "krb5.conf").string(), "KRB5_KDC_PROFILE=" + (folder / "kdc.conf").string(),
                 "KRB5CCNAME=FILE:" + (folder / "tool.ccache").string(), "KRB5_KTNAME"};
  options.logFile = folder / "tools.log";
  return options;
}

// A file that cannot be opened gives an empty text, so a log not yet written is no error.
std::string LogText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string RandomText(std::size_t length) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string text;
  // The last element of the array is its terminating zero; leaving it out keeps the index in 0 to
  // 61.
  for (std::size_t i = 0; i < length; ++i) text += chars[device() % (sizeof chars - 1)];
  return text;
}

}  // namespace

Kdc::~Kdc() { Stop(); }

const fs::path& Kdc::Folder() const {
  // The function returns a reference, so the empty path needs static storage to outlive the call.
  static const fs::path none;
  return folder_ ? folder_->path() : none;
}

// Runs again for each port tried. Opening the streams truncates the old profiles, while the
// database path stays the same, so a database made on the first pass serves later ports.
bool Kdc::WriteProfiles(std::string& error) {
  const fs::path& folder = Folder();
  const std::string port = std::to_string(port_);
  const std::string& realm = options_.realm;
  std::ofstream krb5(folder / "krb5.conf");
  krb5 << "[libdefaults]\n"
       << " default_realm = " << realm << "\n"
       << " dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
       << " dns_canonicalize_hostname = false\n"
       << " udp_preference_limit = 1\n"  // TCP: no lost datagrams on a busy test machine
       << "[realms]\n " << realm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n";
  std::ofstream kdc(folder / "kdc.conf");
  kdc << "[kdcdefaults]\n"
      << " kdc_listen = 127.0.0.1:" << port << "\n kdc_tcp_listen = 127.0.0.1:" << port << "\n"
      << "[realms]\n " << realm << " = {\n"
      << "  database_name = " << (folder / "principal").string() << "\n"
      << "  key_stash_file = " << (folder / "stash").string() << "\n"
      << "  acl_file = " << (folder / "kadm5.acl").string() << "\n"
      << "  kdc_listen = 127.0.0.1:" << port << "\n  kdc_tcp_listen = 127.0.0.1:" << port << "\n"
      << " }\n"
      << "[logging]\n kdc = FILE:" << (folder / "kdc.log").string() << "\n";
  std::ofstream acl(folder / "kadm5.acl");
  // Closing flushes, so a failed write shows in the stream state tested below, and the tools find
  // complete files.
  krb5.close();
  kdc.close();
  acl.close();
  if (!krb5 || !kdc || !acl) {
    error = "cannot write the profiles in " + folder.string();
    return false;
  }
  return true;
}

bool Kdc::RunTool(const std::vector<std::string>& argv, std::string& error) {
  return RunToEnd(ToolOptions(Folder(), argv), kToolBound, error);
}

bool Kdc::Admin(const std::string& query, std::string& error) {
  std::string tool = FindTool("kadmin.local");
  if (tool.empty()) {
    error = "kadmin.local not found (install krb5-admin-server)";
    return false;
  }
  // The query is one argument of its own, so its spaces need no quoting. kadmin.local opens the
  // database directly and works before the KDC runs.
  return RunTool({tool, "-r", options_.realm, "-q", query}, error);
}

bool Kdc::Start(const KdcOptions& options, std::string& error) {
  Stop();
  options_ = options;
  std::string kdb5 = FindTool("kdb5_util"), kdcTool = FindTool("krb5kdc");
  // Checked before anything is created, so a missing tool leaves no half-made realm.
  if (kdb5.empty() || kdcTool.empty() || FindTool("kadmin.local").empty()) {
    error = "the Kerberos server tools are missing (install krb5-kdc and krb5-admin-server)";
    return false;
  }
  try {
    folder_.emplace("kdc");
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }

  // A port can be taken between the probe and the KDC's bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort(true);  // the KDC serves TCP and UDP on one port
    if (port_ == 0) {
      error = "no free loopback port";
      return false;
    }
    if (!WriteProfiles(error)) return false;
    // Nothing made here depends on the port, and kdb5_util refuses to create a database that
    // exists, so a retry must skip this block.
    if (attempt == 0) {
      const std::string& r = options_.realm;
      // -s stashes the master key in a file, which lets the KDC start without asking for the
      // password; the random password is kept nowhere else.
      if (!RunTool({kdb5, "create", "-s", "-r", r, "-P", RandomText(24), "-W"}, error)) return false;
      std::string delegate = options_.serviceMayDelegate ? "+ok_to_auth_as_delegate " : "";
      if (!Admin("addprinc -randkey " + delegate + options_.servicePrincipal + "@" + r, error)) return false;
      for (const auto& user : options_.users)
        if (!Admin("addprinc -randkey " + user + "@" + r, error)) return false;
      for (const auto& user : options_.lockedUsers)
        if (!Admin("addprinc -randkey -allow_tix " + user + "@" + r, error)) return false;
      // ktadd gives the principal new random keys as it exports them, so it must follow addprinc,
      // and running it again would outdate an earlier keytab.
      if (!Admin("ktadd -k " + Keytab().string() + " " + options_.servicePrincipal + "@" + r, error)) return false;
    }
    // -n keeps the KDC in the foreground, so kdc_ holds the process that serves the port and can
    // stop it.
    if (!kdc_.Start(ToolOptions(Folder(), {kdcTool, "-n", "-r", options_.realm}), error)) return false;
    if (kdc_.WaitForPort(port_, kStartBound, error)) {
      ::setenv("KRB5_CONFIG", Krb5Conf().c_str(), 1);
      return true;
    }
    // The log is added before the next pass. The text is not cleared here on a later success, so
    // callers go by the return value.
    error += "\n--- kdc.log\n" + LogText(Folder() / "kdc.log");
    kdc_.Stop();
  }
  return false;
}

void Kdc::Stop() {
  // The KDC ends first because its database and log lie in the folder removed next.
  kdc_.Stop();
  folder_.reset();
}

// Call it before Stop(), which removes the folder holding both logs.
std::string Kdc::Output() const {
  std::string text;
  for (const char* name : {"tools.log", "kdc.log"}) {
    text += std::string("--- ") + name + "\n" + LogText(Folder() / name);
  }
  return text;
}

}  // namespace quodeck::test

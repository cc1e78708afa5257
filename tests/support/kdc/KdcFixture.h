// A throw-away Kerberos realm served by a real `krb5kdc` on a free loopback port.
//
// Start() writes its own krb5.conf and kdc.conf into a fresh temp folder, creates the realm's
// database with kdb5_util, adds the principals with kadmin.local (the tools see only the
// fixture's profiles, through KRB5_CONFIG and KRB5_KDC_PROFILE in their environment), exports
// the service principal's keys into a keytab and runs `krb5kdc -n` until Stop() (or the
// destructor) ends it (ChildProcess: SIGTERM, then SIGKILL after a bound; always reaped) and
// removes the folder. Every tool run and the wait for the KDC are bounded.
//
// Start() also points this process's Kerberos library at the fixture's krb5.conf
// (KRB5_CONFIG), so code under test finds the KDC the way any Kerberos client finds its
// realm's KDCs. Call it before other threads use Kerberos: it changes the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files/TempDir.h"
#include "tests/support/process/ChildProcess.h"

namespace quodeck::test {

struct KdcOptions {
  std::string realm = "QUODECK.TEST";
  // The service that performs protocol transition; its keys go into the keytab.
  std::string servicePrincipal = "HTTP/quodeck.test";
  // Allowed to ask for tickets on behalf of users (+ok_to_auth_as_delegate).
  bool serviceMayDelegate = true;
  // User principals (without realm), created with random keys.
  std::vector<std::string> users = {"jsmith"};
  // User principals created with tickets disallowed: the KDC refuses every ticket for them.
  std::vector<std::string> lockedUsers;
};

class Kdc {
 public:
  Kdc() = default;
  ~Kdc();
  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;

  // Creates the realm and starts the KDC. False, with the reason in `error`, when a tool is
  // missing or fails, or the KDC does not come up.
  bool Start(const KdcOptions& options, std::string& error);
  // Stops the KDC (if running) and removes the folder. Safe to call twice.
  void Stop();

  // Runs one kadmin.local query against the realm (e.g. "modprinc -allow_tix jsmith").
  bool Admin(const std::string& query, std::string& error);

  bool Running() const { return kdc_.Pid() > 0; }
  int Port() const { return port_; }
  const std::string& Realm() const { return options_.realm; }
  // "HTTP/quodeck.test@QUODECK.TEST".
  std::string ServicePrincipal() const { return options_.servicePrincipal + "@" + options_.realm; }
  // The realm's temporary folder; empty when stopped.
  const std::filesystem::path& Folder() const;
  std::filesystem::path Keytab() const { return Folder() / "service.keytab"; }
  std::filesystem::path Krb5Conf() const { return Folder() / "krb5.conf"; }
  // What the tools and the KDC wrote, for failure messages.
  std::string Output() const;

 private:
  bool WriteProfiles(std::string& error);
  bool RunTool(const std::vector<std::string>& argv, std::string& error);

  KdcOptions options_;
  std::optional<TempDir> folder_;
  int port_ = 0;
  ChildProcess kdc_;
};

}  // namespace quodeck::test

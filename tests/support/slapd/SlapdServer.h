// A real OpenLDAP slapd on a free loopback port, for tests that talk to a directory.
//
//   quodeck::test::SlapdServer slapd;
//   ASSERT_TRUE(slapd.Start()) << slapd.Error();
//   ASSERT_TRUE(slapd.WriteDirectoryConfig(installRoot)) << slapd.Error();
//   platform::config::SetInstallRoot(installRoot);
//   ... // the platform's directory layer now binds to this slapd
//   slapd.Stop();   // also done by the destructor
//
// Start() writes everything into a fresh temporary folder: an AD-like schema (sAMAccountName,
// userPrincipalName, objectSid, objectGUID, objectCategory, proxyAddresses, legacyExchangeDN,
// msExchMasterAccountSid, msExchMailboxGUID, accountExpires and the other large integers,
// the msExch* organisation and OWA virtual-directory attributes; memberOf comes from the
// memberof overlay), a slapd.conf, and the sample data of SampleDirectory.h, which it adds with
// ldapadd once slapd answers (so the overlay fills memberOf). slapd runs in the foreground as a
// child of the test process (ChildProcess: SIGTERM, then SIGKILL if it lingers; always reaped).
// Anonymous users can read nothing: the service account of SampleDirectory.h must bind. Its
// monitor database (cn=Monitor) counts the connections it accepts (ConnectionsAccepted).
//
// One server per test process; not thread-safe; do not copy.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/files/TempDir.h"
#include "tests/support/process/ChildProcess.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace quodeck::test {

class SlapdServer {
 public:
  SlapdServer() = default;
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Starts slapd and loads the sample data; false (see Error()) when it could not.
  bool Start();
  // Stops slapd (SIGTERM, SIGKILL after a bound; reaped) and removes its folder. Safe to call
  // twice.
  void Stop();
  bool Running() const { return slapd_.Pid() > 0; }
  // slapd's process id; 0 when it does not run.
  int Pid() const { return slapd_.Pid(); }
  // Stops slapd and starts it again on the same port with the same data: every connection
  // open to it is closed (by the server), as a restarted directory does. `whileDown`, when
  // given, runs while slapd is stopped (a client then finds no server). False (see Error())
  // when it could not.
  bool Restart(const std::function<void()>& whileDown = {});
  // Restart's two halves, for a test that goes on while slapd is down: TakeDown stops slapd
  // (every connection to it is closed by the server) and keeps its port and data; BringBack
  // starts it again on them. False (see Error()) when slapd is not running, or not taken down.
  bool TakeDown();
  bool BringBack();
  // Stops slapd with SIGSTOP: it is there but answers nothing. The kernel still takes TCP
  // connections on its port (into the listen backlog), so a client connects and then waits for
  // every answer, as with a directory that hangs. Resume (SIGCONT) lets it answer again, the
  // requests that waited included; Stop and Restart resume it first. False (see Error()) when
  // slapd is not running.
  bool Pause();
  bool Resume();
  bool Paused() const { return paused_; }
  // The connections slapd has accepted since it (re)started, its monitor's total, which counts
  // the connection this call makes too (as the directory manager); -1 (see Error()) when it
  // cannot be read.
  long long ConnectionsAccepted();
  // The searches slapd has started since it (re)started, its monitor's count, which counts the
  // search this call makes too (and each earlier call of this or ConnectionsAccepted). A search
  // a client got its answer to is counted by then (its count of completed searches may lag the
  // answer). -1 (see Error()) when it cannot be read.
  long long SearchesStarted();
  // The directory manager, who may read everything; its password is in Folder()/manager.pw.
  std::string ManagerDn() const;

  int Port() const { return port_; }
  // "ldap://127.0.0.1:<port>/"
  std::string Uri() const;
  const std::string& Error() const { return error_; }
  // The server's temporary folder; empty when stopped.
  const std::filesystem::path& Folder() const;

  // The <directory> element of <root>/platform.xml for this server:
  //   <directory timeoutSeconds="10">
  //     <globalCatalog uri="ldap://127.0.0.1:PORT/" base="DC=quodeck,DC=test"/>
  //     <ldap uri="ldap://127.0.0.1:PORT/" base="DC=quodeck,DC=test"
  //           configurationNamingContext="CN=Configuration,DC=quodeck,DC=test"/>
  //     <bind dn="CN=svc-quodeck,CN=Users,DC=quodeck,DC=test" passwordFile="var/directory.secret"/>
  //   </directory>
  // (passwordFile is relative to the install root unless absolute.)
  std::string DirectoryElement() const;
  // Puts that element into <root>/platform.xml (creating the file, or replacing an existing
  // <directory> element and keeping every other element), and writes the service password to
  // <root>/var/directory.secret with mode 0600. Call platform::config::Reload() (or
  // SetInstallRoot) afterwards when the configuration was already loaded.
  bool WriteDirectoryConfig(const std::filesystem::path& root);

  // Adds more entries (LDIF text) as the directory manager; false with Error() on failure.
  bool AddLdif(const std::string& ldif);

 private:
  bool WriteFiles();
  bool Launch();         // on a new free port
  bool LaunchOnPort();   // on port_
  bool RunLdapAdd(const std::filesystem::path& ldifFile);
  // A counter of the monitor database: `attribute` of the entry `dn`, read as the manager.
  long long MonitorCounter(const char* dn, const char* attribute);

  std::optional<TempDir> folder_;
  ChildProcess slapd_;
  int port_ = 0;
  bool paused_ = false;
  bool down_ = false;  // taken down, to be brought back
  std::string error_;
};

// Writes `data` to `path` with mode 0600 (replacing the file).
bool WriteSecretFile(const std::filesystem::path& path, const std::string& data);

}  // namespace quodeck::test

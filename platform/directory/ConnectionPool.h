// Bound LDAP connections and the pool that keeps them between searches.
//
// A connection is made (connect, bind) once and then carries search after search: the pool keeps
// the connections of each target (server kind, address, bind account and its password file,
// time limit) apart, so a connection bound as one account never serves another. A search takes a
// connection for itself, runs, and gives it back; at most `maxConnections` of a target are open
// at once (in use and kept), and a search that finds them all in use waits for one to come back,
// at most the target's time limit. A kept connection that the server closed (restarted, or closed
// it while idle) is seen as closed when it is taken and closed here too; a connection that failed
// in a way that leaves it unusable (lost, timed out) is not kept; connections kept unused for
// `idleSeconds` are closed when the pool is next used. CloseLostConnections does both for every
// target without waiting for a use.
//
// No lock is held while a connection connects, binds, searches or closes: the pool's lock guards
// its lists only, and a connection is used by the one search that took it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/Errors.h"

typedef struct ldap LDAP;

namespace platform::directory {

enum class Server { GlobalCatalog, Ldap };

struct LdapEntry {
  std::string dn;
  // Attribute names as the server spells them, with their raw values.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

// One connection to a server, bound (simple bind) when it was made; closed (unbound) when
// destroyed. Used by one thread at a time.
class BoundConnection {
 public:
  ~BoundConnection();
  BoundConnection(const BoundConnection&) = delete;
  BoundConnection& operator=(const BoundConnection&) = delete;

  // Connects to `uri` with `timeoutSeconds` as the network and operation limit and binds as
  // `dn` (empty: anonymous) with `password`, which is wiped before the call returns. The LDAP
  // result code (LDAP_SUCCESS with `out` set). On failure `badAddress` says whether `uri` itself
  // was refused (nothing was sent), and `diagnostic` holds the server's text.
  static int Connect(const std::string& uri, const std::string& dn, std::string password, int timeoutSeconds,
                     std::unique_ptr<BoundConnection>& out, bool& badAddress, std::string& diagnostic);

  // False when the connection can carry no more requests: the server closed it, or sent
  // something nobody asked for (on an idle connection only a notice of disconnection). Asks the
  // socket only, never the server.
  bool LooksOpen() const;

  // scope: 0 base, 1 one level, 2 subtree; empty `attributes` asks for all user attributes;
  // sizeLimit 0 means none. The LDAP result code: LDAP_SUCCESS or LDAP_SIZELIMIT_EXCEEDED with
  // the entries read; otherwise `entries` is empty and `diagnostic` holds the server's text.
  int Search(const std::string& base, int scope, const std::string& filter, const std::vector<std::string>& attributes,
             int sizeLimit, int timeoutSeconds, std::vector<LdapEntry>& entries, std::string& diagnostic);

 private:
  BoundConnection() = default;
  LDAP* ld_ = nullptr;
};

// Whether a connection whose last call ended with `code` can carry the next request. False for
// the library's own failures that leave the connection unusable or its state unknown (lost,
// timed out, a message that could not be read or written) and for a server that says it is
// going away (unavailable, busy); true for every answer of the server to the request itself.
bool ConnectionUsableAfter(int code);

// What the pool keeps connections apart by (`key`: the server's kind and address, the bind
// account, its password file and the time limit the connections were made with), and its limits
// for them.
struct PoolTarget {
  PoolTarget() = default;
  PoolTarget(Server server, const std::string& uri, const std::string& bindDn, const std::string& passwordFile,
             int timeoutSeconds, std::size_t maxConnections, std::chrono::seconds idle);

  std::string key;
  std::string uri;           // for messages
  int timeoutSeconds = 30;   // also how long a take waits for a connection to come free
  std::size_t maxConnections = 8;
  std::chrono::seconds idle{120};
};

class ConnectionLease;

// Makes a new bound connection for the target: S_OK with `out` set, or the failure (recorded as
// the thread's last directory error) as LdapConnection::Open reports it.
using ConnectionMaker = std::function<HRESULT(std::unique_ptr<BoundConnection>& out)>;

// Takes a connection of `target`: a kept one that still looks open (those that do not are
// closed), else a new one from `make` while fewer than maxConnections are open, else the first
// given back within timeoutSeconds. A failure of `make` is returned as it is; a wait that ends
// with no connection is HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN).
HRESULT TakeConnection(const PoolTarget& target, const ConnectionMaker& make, ConnectionLease& lease);

// A connection taken from the pool. Given back when the lease is destroyed or reset, and then
// kept for the next search unless it was dropped.
class ConnectionLease {
 public:
  ConnectionLease() = default;
  ~ConnectionLease() { Reset(); }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  explicit operator bool() const { return connection_ != nullptr; }
  BoundConnection* operator->() const { return connection_.get(); }
  BoundConnection& operator*() const { return *connection_; }
  // Whether the connection was kept from an earlier use (false: made for this lease).
  bool Reused() const { return reused_; }
  // The connection is closed when given back, not kept (it failed, or its state is unknown).
  void Drop() { keep_ = false; }
  // The same for a connection that turned out lost while in use (counted as lost). The
  // connections the target keeps idle are closed with it when it is given back: what let this
  // one go (a restart, an idle timeout, a middlebox) may have taken them too without a sign,
  // and the search's one more try must run on a new connection, not on another of them.
  void Lost() {
    keep_ = false;
    lost_ = true;
  }
  // Gives the connection back (kept, or closed when dropped); the lease is empty afterwards.
  void Reset();

 private:
  friend HRESULT TakeConnection(const PoolTarget&, const ConnectionMaker&, ConnectionLease&);
  std::unique_ptr<BoundConnection> connection_;
  std::string key_;
  bool reused_ = false;
  bool keep_ = true;
  bool lost_ = false;
};

// What the pool of this module has done since the process started (for tests and diagnostics).
struct PoolCounts {
  std::uint64_t made = 0;     // connections made and bound for the pool
  std::uint64_t reused = 0;   // takes served by a kept connection
  std::uint64_t lost = 0;     // kept connections found closed when taken, or failing in use
  std::uint64_t retried = 0;  // searches tried again on a new connection after a lost one
  std::uint64_t expired = 0;  // kept connections closed after their idle time
  std::uint64_t open = 0;     // connections of the pool open now, in use and kept
};
PoolCounts ConnectionPoolCounts();

// Counts a search tried again on a new connection after a lost one (LdapConnection::Search
// does the retry).
void CountRetriedSearch();

// Closes the kept connections of every target that can carry no more requests (the server
// closed them, or went away: LooksOpen) and those kept unused for their target's idle time; the
// number closed. Without it they are closed only when their target is next used, and the
// socket of a connection its server closed stays half-closed (CLOSE-WAIT) meanwhile. A
// deliverable that uses the directory calls it every few seconds from its own timer; it asks
// the sockets only, and closes outside the pool's lock.
std::size_t CloseLostConnections();

}  // namespace platform::directory

#include "platform/directory/ConnectionPool.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include <ldap.h>

#include "platform/config/ModuleObjects.h"
#include "platform/directory/DirectoryError.h"
#include "platform/framework/Clocks.h"

namespace platform::directory {

namespace {

using Clock = std::chrono::steady_clock;

std::string ServerDiagnostic(LDAP* ld) {
  char* message = nullptr;
  std::string text;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message) {
    text = message;
    ldap_memfree(message);
  }
  return text;
}

struct Kept {
  std::unique_ptr<BoundConnection> connection;
  Clock::time_point since;  // when it was given back
};

// The connections of one target.
struct Slot {
  std::vector<Kept> kept;    // oldest first; taken from the back
  std::size_t open = 0;      // kept, in use, and being made
  std::chrono::seconds idle{120};  // the idle time of the target's last take
  std::condition_variable freed;   // a connection came back, or a place to make one came free
};

struct Pool {
  // Guards slots and counts; never held across a connect, bind, search or close.
  std::mutex mutex;
  std::map<std::string, Slot> slots;  // by PoolTarget::key; a slot stays once made
  PoolCounts counts;
};

// A module object (platform/config/ModuleObjects.h): it outlives every static destructor.
constinit platform::config::ModuleObject<Pool> g_pool;

// Moves every kept connection of every target that has been idle for its target's idle time
// into `closing` (to be closed once the lock is let go). Called with the pool's mutex held.
void TakeExpired(Pool& pool, std::vector<std::unique_ptr<BoundConnection>>& closing) {
  const Clock::time_point now = platform::framework::FrameworkSteadyNow();
  for (auto& [key, slot] : pool.slots) {
    std::size_t expired = 0;
    while (expired < slot.kept.size() && now - slot.kept[expired].since >= slot.idle) ++expired;
    if (expired == 0) continue;
    for (std::size_t i = 0; i < expired; ++i) closing.push_back(std::move(slot.kept[i].connection));
    slot.kept.erase(slot.kept.begin(), slot.kept.begin() + static_cast<std::ptrdiff_t>(expired));
    slot.open -= expired;
    pool.counts.expired += expired;
    pool.counts.open -= expired;
  }
}

}  // namespace

BoundConnection::~BoundConnection() {
  if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

int BoundConnection::Connect(const std::string& uri, const std::string& dn, std::string password, int timeoutSeconds,
                             std::unique_ptr<BoundConnection>& out, bool& badAddress, std::string& diagnostic) {
  out.reset();
  badAddress = false;
  diagnostic.clear();
  std::unique_ptr<BoundConnection> connection(new BoundConnection);
  int rc = ldap_initialize(&connection->ld_, uri.c_str());
  if (rc != LDAP_SUCCESS) {
    std::fill(password.begin(), password.end(), '\0');
    badAddress = true;
    return rc;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(connection->ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(connection->ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval timeout{timeoutSeconds, 0};
  ldap_set_option(connection->ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(connection->ld_, LDAP_OPT_TIMEOUT, &timeout);

  berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
  rc = ldap_sasl_bind_s(connection->ld_, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                        nullptr, nullptr);
  std::fill(password.begin(), password.end(), '\0');
  if (rc != LDAP_SUCCESS) {
    diagnostic = ServerDiagnostic(connection->ld_);
    return rc;
  }
  out = std::move(connection);
  return LDAP_SUCCESS;
}

bool BoundConnection::LooksOpen() const {
  int fd = -1;
  if (ldap_get_option(ld_, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return false;
  pollfd socket{fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&socket, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Nothing to read and no hang-up: an idle connection whose server still holds it.
  return ready == 0;
}

int BoundConnection::Search(const std::string& base, int scope, const std::string& filter,
                            const std::vector<std::string>& attributes, int sizeLimit, int timeoutSeconds,
                            std::vector<LdapEntry>& entries, std::string& diagnostic) {
  entries.clear();
  diagnostic.clear();
  std::vector<char*> attrs;
  for (const std::string& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval timeout{timeoutSeconds, 0};
  LDAPMessage* result = nullptr;
  int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), attributes.empty() ? nullptr : attrs.data(), 0,
                             nullptr, nullptr, &timeout, sizeLimit, &result);
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    diagnostic = ServerDiagnostic(ld_);
    if (result) ldap_msgfree(result);
    return rc;
  }
  for (LDAPMessage* e = ldap_first_entry(ld_, result); e; e = ldap_next_entry(ld_, e)) {
    LdapEntry entry;
    if (char* dn = ldap_get_dn(ld_, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* name = ldap_first_attribute(ld_, e, &ber); name; name = ldap_next_attribute(ld_, e, ber)) {
      std::vector<std::string> values;
      if (berval** vals = ldap_get_values_len(ld_, e, name)) {
        for (int i = 0; vals[i]; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
      }
      entry.attributes.emplace_back(name, std::move(values));
      ldap_memfree(name);
    }
    if (ber) ber_free(ber, 0);
    entries.push_back(std::move(entry));
  }
  ldap_msgfree(result);
  return rc;
}

bool ConnectionUsableAfter(int code) {
  switch (code) {
    case LDAP_SERVER_DOWN:
    case LDAP_LOCAL_ERROR:
    case LDAP_ENCODING_ERROR:
    case LDAP_DECODING_ERROR:
    case LDAP_TIMEOUT:
    case LDAP_USER_CANCELLED:
    case LDAP_NO_MEMORY:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE:
    case LDAP_BUSY:
      return false;
    default:
      return true;
  }
}

PoolTarget::PoolTarget(Server server, const std::string& uri, const std::string& bindDn,
                       const std::string& passwordFile, int timeoutSeconds, std::size_t maxConnections,
                       std::chrono::seconds idle)
    : uri(uri), timeoutSeconds(timeoutSeconds), maxConnections(maxConnections), idle(idle) {
  // No part can hold a NUL (they come from an XML file), so the joined key names one target.
  key.assign(1, server == Server::Ldap ? 'L' : 'G');
  for (const std::string* part : {&uri, &bindDn, &passwordFile}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += std::to_string(timeoutSeconds);
}

HRESULT TakeConnection(const PoolTarget& target, const ConnectionMaker& make, ConnectionLease& lease) {
  lease.Reset();
  Pool& pool = g_pool.Get();
  const std::string& key = target.key;
  const std::size_t limit = std::max<std::size_t>(target.maxConnections, 1);
  const auto waitUntil = Clock::now() + std::chrono::seconds(target.timeoutSeconds);
  std::vector<std::unique_ptr<BoundConnection>> closing;  // closed outside the lock
  for (;;) {
    std::unique_ptr<BoundConnection> candidate;
    {
      std::unique_lock<std::mutex> lock(pool.mutex);
      Slot& slot = pool.slots[key];
      slot.idle = target.idle;
      TakeExpired(pool, closing);
      while (slot.kept.empty() && slot.open >= limit) {
        if (slot.freed.wait_until(lock, waitUntil) == std::cv_status::timeout && slot.kept.empty() &&
            slot.open >= limit) {
          lock.unlock();
          closing.clear();
          return LdapFailure(LDAP_TIMEOUT, "no connection to " + target.uri + " came free within " +
                                               std::to_string(target.timeoutSeconds) + " s");
        }
      }
      if (!slot.kept.empty()) {
        candidate = std::move(slot.kept.back().connection);
        slot.kept.pop_back();
      } else {
        ++slot.open;  // this place is ours while the connection is made
        ++pool.counts.open;
      }
    }
    closing.clear();
    if (candidate) {
      if (candidate->LooksOpen()) {
        std::lock_guard<std::mutex> lock(pool.mutex);
        ++pool.counts.reused;
        lease.connection_ = std::move(candidate);
        lease.key_ = key;
        lease.reused_ = true;
        return S_OK;
      }
      // Closed by the server (restarted, or the connection sat idle too long for it).
      candidate.reset();
      std::lock_guard<std::mutex> lock(pool.mutex);
      Slot& slot = pool.slots[key];
      --slot.open;
      --pool.counts.open;
      ++pool.counts.lost;
      slot.freed.notify_one();
      continue;
    }
    std::unique_ptr<BoundConnection> made;
    const HRESULT hr = make(made);
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (FAILED(hr) || !made) {
      Slot& slot = pool.slots[key];
      --slot.open;
      --pool.counts.open;
      slot.freed.notify_one();
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    ++pool.counts.made;
    lease.connection_ = std::move(made);
    lease.key_ = key;
    lease.reused_ = false;
    return S_OK;
  }
}

void ConnectionLease::Reset() {
  if (!connection_) return;
  std::unique_ptr<BoundConnection> closing;
  std::vector<Kept> idle;  // a lost connection's idle fellows, closed outside the lock
  {
    Pool& pool = g_pool.Get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    Slot& slot = pool.slots[key_];
    if (keep_) {
      slot.kept.push_back({std::move(connection_), platform::framework::FrameworkSteadyNow()});
    } else {
      closing = std::move(connection_);
      --slot.open;
      --pool.counts.open;
      if (lost_) {
        ++pool.counts.lost;
        idle.swap(slot.kept);
        slot.open -= idle.size();
        pool.counts.open -= idle.size();
      }
    }
    slot.freed.notify_all();
  }
  connection_.reset();
  key_.clear();
  reused_ = false;
  keep_ = true;
  lost_ = false;
}

PoolCounts ConnectionPoolCounts() {
  Pool& pool = g_pool.Get();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.counts;
}

std::size_t CloseLostConnections() {
  Pool& pool = g_pool.Get();
  std::vector<std::unique_ptr<BoundConnection>> closing;  // closed outside the lock
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    TakeExpired(pool, closing);
    for (auto& [key, slot] : pool.slots) {
      // Nobody uses a kept connection: asking its socket here races with no search.
      std::size_t lost = 0;
      for (auto it = slot.kept.begin(); it != slot.kept.end();) {
        if (it->connection->LooksOpen()) {
          ++it;
          continue;
        }
        closing.push_back(std::move(it->connection));
        it = slot.kept.erase(it);
        ++lost;
      }
      slot.open -= lost;
      pool.counts.open -= lost;
      pool.counts.lost += lost;
    }
    // Places to make a connection came free (lost or expired ones): a search waiting for one
    // may go on.
    if (!closing.empty()) {
      for (auto& [key, slot] : pool.slots) slot.freed.notify_all();
    }
  }
  const std::size_t closed = closing.size();
  closing.clear();
  return closed;
}

void CountRetriedSearch() {
  Pool& pool = g_pool.Get();
  std::lock_guard<std::mutex> lock(pool.mutex);
  ++pool.counts.retried;
}

}  // namespace platform::directory

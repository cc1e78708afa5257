// The directory layer's kept connections, against a real slapd: how many connections lookups
// from several threads open, a restarted server, a connection lost without the client being
// told, kept connections of one bind account never serving another, idle connections, and the
// password file, which is read when a connection is made and refused as before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "platform/config/PlatformConfig.h"
#include "platform/directory/Adsi.h"
#include "platform/directory/ConnectionPool.h"
#include "platform/directory/LdapConnection.h"
#include "platform/process/ProcessState.h"
#include "tests/support/process/TcpRelay.h"
#include "tests/support/process/TcpSockets.h"
#include "tests/support/slapd/DirectoryTestRoot.h"

namespace {

using namespace platform::directory;
namespace sample = quodeck::test::sample;

class DirectoryPool : public quodeck::test::DirectoryTestRoot {
 protected:
  // One lookup as the product's per-user lookup makes it: the "GC:" namespace's first child,
  // then a subtree search for one attribute of a user. The rows found in `rows`.
  static HRESULT Lookup(int& rows, const std::u16string& filter = u"(sAMAccountName=alice)") {
    rows = 0;
    IADsContainer* container = nullptr;
    HRESULT hr = ADsOpenObject(u"GC:", u"", u"", ADS_SECURE_AUTHENTICATION, &container);
    if (FAILED(hr)) return hr;
    IEnumVARIANT* enumerator = nullptr;
    hr = ADsBuildEnumerator(container, &enumerator);
    container->Release();
    if (FAILED(hr)) return hr;
    platform::com::Variant child;
    ULONG fetched = 0;
    hr = ADsEnumerateNext(enumerator, 1, &child, &fetched);
    ADsFreeEnumerator(enumerator);
    if (FAILED(hr)) return hr;
    if (fetched != 1) return E_FAIL;
    void* object = nullptr;
    hr = child.AsDispatch()->QueryInterface(IDirectorySearch::IID, &object);
    if (FAILED(hr)) return hr;
    std::shared_ptr<IDirectorySearch> search = platform::com::AdoptShared(static_cast<IDirectorySearch*>(object));
    ADS_SEARCH_HANDLE handle = nullptr;
    hr = search->ExecuteSearch(filter, {u"msExchUserCulture"}, &handle);
    if (FAILED(hr)) return hr;
    for (HRESULT row = search->GetFirstRow(handle); row == S_OK; row = search->GetNextRow(handle)) ++rows;
    return search->CloseSearchHandle(handle);
  }
  static HRESULT Lookup() {
    int rows = 0;
    return Lookup(rows);
  }

  // Changes the <directory> element of platform.xml with `change` and reloads it.
  void EditDirectoryElement(const std::function<void(pugi::xml_node)>& change) {
    pugi::xml_document doc;
    const std::filesystem::path file = root_ / "platform.xml";
    ASSERT_TRUE(doc.load_file(file.c_str()));
    change(doc.child("platform").child("directory"));
    ASSERT_TRUE(doc.save_file(file.c_str()));
    platform::config::Reload();
  }
  void SetDirectoryAttribute(const char* name, const std::string& value) {
    EditDirectoryElement([&](pugi::xml_node directory) {
      pugi::xml_attribute attribute = directory.attribute(name);
      if (!attribute) attribute = directory.append_attribute(name);
      attribute.set_value(value.c_str());
    });
  }

  std::filesystem::path Secret() const { return root_ / "var" / "directory.secret"; }
};

// However many lookups run on however many threads, no more connections are opened than the
// bound; the lookups wait for one to come back instead.
TEST_F(DirectoryPool, LookupsFromSeveralThreadsOpenNoMoreConnectionsThanTheBound) {
  constexpr int kBound = 3;
  constexpr int kThreads = 6;
  constexpr int kLookups = 40;
  SetDirectoryAttribute("maxConnections", std::to_string(kBound));
  const PoolCounts before = ConnectionPoolCounts();
  const long long acceptedBefore = slapd_.ConnectionsAccepted();
  ASSERT_GE(acceptedBefore, 0) << slapd_.Error();

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kLookups; ++i) {
        int rows = 0;
        if (Lookup(rows) != S_OK || rows != 1) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // slapd's count includes the connection that reads it.
  const long long opened = slapd_.ConnectionsAccepted() - acceptedBefore - 1;
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, kBound) << "connections slapd accepted for " << kThreads * kLookups << " lookups";
  const PoolCounts after = ConnectionPoolCounts();
  EXPECT_EQ(static_cast<long long>(after.made - before.made), opened);
}

// A server restarted between two lookups closed the kept connection: the next lookup finds it
// closed, drops it, and succeeds on one new connection.
TEST_F(DirectoryPool, RestartedServerCostsOneConnectionAndTheNextLookupSucceeds) {
  ASSERT_EQ(Lookup(), S_OK);
  const PoolCounts before = ConnectionPoolCounts();
  ASSERT_TRUE(slapd_.Restart()) << slapd_.Error();
  int rows = 0;
  EXPECT_EQ(Lookup(rows), S_OK);
  EXPECT_EQ(rows, 1);
  const PoolCounts after = ConnectionPoolCounts();
  EXPECT_EQ(after.lost - before.lost, 1u);
  EXPECT_EQ(after.made - before.made, 1u);
  EXPECT_EQ(after.retried, before.retried);
  EXPECT_EQ(Lookup(), S_OK);
  EXPECT_EQ(ConnectionPoolCounts().made, after.made);  // kept again
}

// A kept connection that is dead although nothing told this side (the server went away behind
// a middlebox that still holds the connection) fails its search once; the search is tried once
// more on a new connection and succeeds. With the server gone as well, the lookup fails as a
// lookup of a server that is down always did.
TEST_F(DirectoryPool, SearchOnASilentlyLostConnectionIsTriedOnceOnANewOne) {
  quodeck::test::TcpRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(slapd_.Port(), error)) << error;
  const std::string relayed = "ldap://127.0.0.1:" + std::to_string(relay.Port()) + "/";
  EditDirectoryElement([&](pugi::xml_node directory) {
    directory.child("globalCatalog").attribute("uri").set_value(relayed.c_str());
  });

  ASSERT_EQ(Lookup(), S_OK);
  EXPECT_EQ(relay.Accepted(), 1);
  const PoolCounts before = ConnectionPoolCounts();
  relay.Sever();
  int rows = 0;
  EXPECT_EQ(Lookup(rows), S_OK);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(relay.Accepted(), 2);
  PoolCounts after = ConnectionPoolCounts();
  EXPECT_EQ(after.retried - before.retried, 1u);
  EXPECT_EQ(after.lost - before.lost, 1u);
  EXPECT_EQ(after.made - before.made, 1u);

  relay.Sever();
  slapd_.Stop();
  EXPECT_EQ(Lookup(), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_EQ(ConnectionPoolCounts().retried - after.retried, 1u);  // tried once more, not again
}

// Several kept connections all dead without a sign (the middlebox cut them all): the first one
// taken fails its search, the ones kept beside it are closed with it, and the one more try runs
// on a new connection and succeeds, instead of on another dead one.
TEST_F(DirectoryPool, ALostConnectionTakesTheIdleOnesKeptBesideItSoTheRetryRunsOnANewOne) {
  quodeck::test::TcpRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(slapd_.Port(), error)) << error;
  const std::string relayed = "ldap://127.0.0.1:" + std::to_string(relay.Port()) + "/";
  EditDirectoryElement([&](pugi::xml_node directory) {
    directory.child("globalCatalog").attribute("uri").set_value(relayed.c_str());
  });
  SetDirectoryAttribute("maxConnections", "4");

  // Lookups at once until the pool keeps at least two connections (bounded).
  for (int round = 0; round < 200 && relay.Accepted() < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 5; ++i) Lookup();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ASSERT_GE(relay.Accepted(), 2) << "the pool never kept two connections";

  const PoolCounts before = ConnectionPoolCounts();
  const int acceptedBefore = relay.Accepted();
  relay.Sever();
  int rows = 0;
  EXPECT_EQ(Lookup(rows), S_OK);
  EXPECT_EQ(rows, 1);
  const PoolCounts after = ConnectionPoolCounts();
  EXPECT_EQ(after.retried - before.retried, 1u);
  EXPECT_EQ(after.made - before.made, 1u);
  EXPECT_EQ(relay.Accepted(), acceptedBefore + 1);
}

// Connections are kept per bind account: once the configuration binds anonymously, the lookup
// runs on an anonymous connection (which may read nothing here), never on the service
// account's kept one; back on the service account, its kept connection serves again.
TEST_F(DirectoryPool, AConnectionBoundAsOneAccountNeverServesAnother) {
  int rows = 0;
  ASSERT_EQ(Lookup(rows), S_OK);
  ASSERT_EQ(rows, 1);
  std::string dn;
  EditDirectoryElement([&](pugi::xml_node directory) {
    dn = directory.child("bind").attribute("dn").value();
    directory.remove_child("bind");
  });
  const PoolCounts before = ConnectionPoolCounts();
  rows = -1;
  const HRESULT anonymous = Lookup(rows);
  EXPECT_TRUE(FAILED(anonymous) || rows == 0) << std::hex << anonymous << " rows " << rows;
  EXPECT_EQ(ConnectionPoolCounts().made - before.made, 1u);

  EditDirectoryElement([&](pugi::xml_node directory) {
    pugi::xml_node bind = directory.append_child("bind");
    bind.append_attribute("dn").set_value(dn.c_str());
    bind.append_attribute("passwordFile").set_value("var/directory.secret");
  });
  ASSERT_EQ(Lookup(rows), S_OK);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(ConnectionPoolCounts().made - before.made, 1u);
}

// The password file is read when a connection is made, not per search: a kept connection
// outlives a change of the file. A connection idle for idleSeconds is closed, and the next one
// reads the file again, with every check it always had: the wrong password fails the bind, a
// file others may read or write, or a link, is refused.
TEST_F(DirectoryPool, PasswordFileIsReadWhenAConnectionIsMadeAndStillChecked) {
  constexpr int kIdleSeconds = 30;
  SetDirectoryAttribute("idleSeconds", std::to_string(kIdleSeconds));
  ASSERT_EQ(Lookup(), S_OK);
  const PoolCounts before = ConnectionPoolCounts();

  ASSERT_TRUE(quodeck::test::WriteSecretFile(Secret(), "not-the-password"));
  EXPECT_EQ(Lookup(), S_OK) << "a kept connection needs no password";
  EXPECT_EQ(ConnectionPoolCounts().made, before.made);

  platform::process::AdvanceClock((kIdleSeconds + 1) * 1000ULL);
  EXPECT_EQ(Lookup(), HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
  EXPECT_EQ(ConnectionPoolCounts().expired - before.expired, 1u);

  ASSERT_TRUE(quodeck::test::WriteSecretFile(Secret(), sample::kServicePassword));
  for (mode_t mode : {0640, 0604, 0620, 0660, 0644}) {
    ASSERT_EQ(::chmod(Secret().c_str(), mode), 0);
    EXPECT_EQ(Lookup(), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION)) << std::oct << mode;
    EXPECT_EQ(LastDirectoryErrorText().find(sample::kServicePassword), std::string::npos);
  }
  ASSERT_EQ(::chmod(Secret().c_str(), 0600), 0);
  const std::filesystem::path target = root_ / "var" / "elsewhere.secret";
  std::filesystem::rename(Secret(), target);
  std::filesystem::create_symlink(target, Secret());
  EXPECT_EQ(Lookup(), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION)) << "a link";
  std::filesystem::remove(Secret());
  std::filesystem::rename(target, Secret());

  const std::uint64_t made = ConnectionPoolCounts().made;
  EXPECT_EQ(Lookup(), S_OK);
  EXPECT_EQ(ConnectionPoolCounts().made - made, 1u);
}

// A server that takes the connection and answers nothing (stopped with SIGSTOP): under a call
// time limit a lookup ends with the server-down error once the limit has passed, though
// platform.xml allows every call ten minutes (without the limit the lookup would wait that
// long), and the connection that timed out is not kept: this process holds no socket to the
// server afterwards. Nested limits keep the lowest. Once the server answers again, lookups
// without a limit work on a connection of their own.
TEST_F(DirectoryPool, ACallTimeLimitEndsALookupOfAServerThatAnswersNothing) {
  SetDirectoryAttribute("timeoutSeconds", "600");
  ASSERT_TRUE(slapd_.Pause()) << slapd_.Error();
  for (int nested : {0, 30}) {
    SCOPED_TRACE(nested);
    ScopedCallTimeLimit limit(1);
    std::optional<ScopedCallTimeLimit> inner;
    if (nested > 0) inner.emplace(nested);
    EXPECT_EQ(Lookup(), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
    EXPECT_NE(LastDirectoryErrorText().find("Timed out"), std::string::npos) << LastDirectoryErrorText();
    EXPECT_EQ(quodeck::test::OwnTcpSocketsTo(slapd_.Port()).Total(), 0);
  }
  ASSERT_TRUE(slapd_.Resume()) << slapd_.Error();
  int rows = 0;
  EXPECT_EQ(Lookup(rows), S_OK);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(quodeck::test::OwnTcpSocketsTo(slapd_.Port()).established, 1);  // the kept one
}

// The server goes away while connections to it are kept: its close leaves each one half-closed
// (CLOSE-WAIT) on this side until something closes it. CloseLostConnections does, without a
// lookup; a connection that is still open stays kept.
TEST_F(DirectoryPool, ConnectionsTheServerLetGoOfAreClosedWithoutALookup) {
  CloseLostConnections();  // what earlier tests' servers left behind in this process
  ASSERT_EQ(Lookup(), S_OK);
  ASSERT_EQ(quodeck::test::OwnTcpSocketsTo(slapd_.Port()).established, 1);
  EXPECT_EQ(CloseLostConnections(), 0u) << "a connection the server holds is kept";
  EXPECT_EQ(quodeck::test::OwnTcpSocketsTo(slapd_.Port()).established, 1);

  const PoolCounts before = ConnectionPoolCounts();
  const int port = slapd_.Port();
  slapd_.Stop();
  // The server's close reaches this side at once on loopback; the bound only ends a test that
  // fails.
  for (int i = 0; i < 1000 && quodeck::test::OwnTcpSocketsTo(port).closeWait == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(quodeck::test::OwnTcpSocketsTo(port).closeWait, 1);
  EXPECT_GE(CloseLostConnections(), 1u);
  EXPECT_EQ(quodeck::test::OwnTcpSocketsTo(port).Total(), 0);
  const PoolCounts after = ConnectionPoolCounts();
  EXPECT_GE(after.lost - before.lost, 1u);
  EXPECT_LT(after.open, before.open);
}

}  // namespace

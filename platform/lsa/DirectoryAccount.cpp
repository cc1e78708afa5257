#include <memory>
#include <string>
#include <vector>

#include "platform/directory/DirectoryConfig.h"
#include "platform/directory/FilterEscape.h"
#include "platform/directory/LdapConnection.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

namespace platform::lsa {
namespace {

using platform::directory::LdapConnection;
using platform::directory::LdapEntry;
using platform::directory::Server;

// The directory's limit on a userPrincipalName, in characters. A longer name cannot be in the
// directory, and no filter is built from it.
constexpr std::size_t kMaxUpnCharacters = 1024;
// The same for a sAMAccountName (the directory allows 256 characters).
constexpr std::size_t kMaxAccountNameCharacters = 256;

std::size_t Utf8Characters(const std::string& text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The values of `name` in `entry` (the server may spell the name in another case).
const std::vector<std::string>* Values(const LdapEntry& entry, const std::string& name) {
  for (const auto& [attribute, values] : entry.attributes)
    if (quodeck::EqualsNoCase(attribute, name)) return &values;
  return nullptr;
}

bool ReadSid(const LdapEntry& entry, platform::security::Sid& sid) {
  const std::vector<std::string>* values = Values(entry, "objectSid");
  if (values == nullptr || values->size() != 1) return false;
  const std::string& raw = values->front();
  return platform::security::Sid::FromBinary(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), sid);
}

// What a failed directory call means to a logon: a server that cannot be reached is a missing
// logon server; anything else (a refused bind, a refused search) refuses the logon.
NTSTATUS StatusOfDirectoryFailure(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION)) return STATUS_NO_SUCH_DOMAIN;
  if (hr == HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN) || hr == HRESULT_FROM_WIN32(ERROR_DS_UNAVAILABLE) ||
      hr == HRESULT_FROM_WIN32(ERROR_DS_BUSY) || hr == HRESULT_FROM_WIN32(ERROR_DS_TIMELIMIT_EXCEEDED))
    return STATUS_NO_LOGON_SERVERS;
  return STATUS_LOGON_FAILURE;
}

// The account whose `attribute` equals `value` (escaped: it can only ever be compared, never
// change the filter), read on a connection bound as the configuration says; `dn` and `server`
// name its entry and the server it was found on.
NTSTATUS FindAccount(const std::string& attribute, const std::string& value, Account& account, std::string& dn,
                     Server& server) {
  // The domain's own server holds every attribute of its users; the global catalog serves
  // when platform.xml names no domain server.
  platform::directory::DirectoryConfig config;
  std::string error;
  if (!platform::directory::LoadDirectoryConfig(config, error)) {
    platform::directory::SetLastDirectoryError(ERROR_BAD_CONFIGURATION, error);
    return STATUS_NO_SUCH_DOMAIN;
  }
  server = !config.ldap.uri.empty() ? Server::Ldap : Server::GlobalCatalog;
  std::unique_ptr<LdapConnection> connection;
  HRESULT hr = LdapConnection::Open(server, connection);
  if (FAILED(hr)) return StatusOfDirectoryFailure(hr);

  // Two entries are enough to tell that the name is not unique.
  const std::string filter =
      "(&(objectClass=user)(" + attribute + "=" + platform::directory::EscapeFilterValue(value) + "))";
  std::vector<LdapEntry> entries;
  hr = connection->Search(connection->ServerSettings().base, 2, filter, {"objectSid", "sAMAccountName", "memberOf"},
                          2, entries);
  if (FAILED(hr)) return StatusOfDirectoryFailure(hr);
  if (entries.empty()) return STATUS_NO_SUCH_USER;
  // A name that names two accounts names neither: logging on as one of them would be a guess.
  if (entries.size() > 1) return STATUS_LOGON_FAILURE;

  const LdapEntry& user = entries.front();
  Account result;
  const std::vector<std::string>* sam = Values(user, "sAMAccountName");
  if (!ReadSid(user, result.sid) || sam == nullptr || sam->size() != 1 || sam->front().empty())
    return STATUS_LOGON_FAILURE;  // not an account a token can be made for
  result.user = sam->front();

  // Every group the user is a member of must be read: a token that silently lacks a group
  // could escape a deny entry that names it. A group that no longer exists, or has no SID
  // (not a security principal), has nothing to add.
  if (const std::vector<std::string>* memberOf = Values(user, "memberOf")) {
    for (const std::string& groupDn : *memberOf) {
      std::vector<LdapEntry> groups;
      hr = connection->Search(groupDn, 0, "(objectClass=*)", {"objectSid"}, 0, groups);
      if (hr == HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT)) continue;
      if (FAILED(hr)) return StatusOfDirectoryFailure(hr);
      platform::security::Sid sid;
      if (groups.size() != 1 || !ReadSid(groups.front(), sid)) continue;
      bool known = false;
      for (const auto& group : result.groups) known = known || group == sid;
      if (!known) result.groups.push_back(std::move(sid));
    }
  }
  dn = user.dn;
  account = std::move(result);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DirectoryAccount(const std::string& userPrincipalName, const std::string& /*kerberosPrincipal*/,
                          Account& account) {
  account = Account{};
  if (userPrincipalName.empty() || Utf8Characters(userPrincipalName) > kMaxUpnCharacters) return STATUS_NO_SUCH_USER;
  std::string dn;
  Server server;
  return FindAccount("userPrincipalName", userPrincipalName, account, dn, server);
}

NTSTATUS DirectoryPasswordLogon(const std::string& accountName, const std::string& password, Account& account) {
  account = Account{};
  // Checked before anything is sent: a bind without a password would be an anonymous bind.
  if (password.empty()) return STATUS_WRONG_PASSWORD;
  if (accountName.empty()) return STATUS_NO_SUCH_USER;
  const bool principalName = accountName.find('@') != std::string::npos;
  const std::size_t limit = principalName ? kMaxUpnCharacters : kMaxAccountNameCharacters;
  if (Utf8Characters(accountName) > limit) return STATUS_NO_SUCH_USER;

  Account found;
  std::string dn;
  Server server;
  NTSTATUS status =
      FindAccount(principalName ? "userPrincipalName" : "sAMAccountName", accountName, found, dn, server);
  if (!NT_SUCCESS(status)) return status;
  const HRESULT hr = LdapConnection::CheckBind(server, dn, password);
  if (hr == HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE)) return STATUS_WRONG_PASSWORD;
  if (FAILED(hr)) return StatusOfDirectoryFailure(hr);
  account = std::move(found);
  return STATUS_SUCCESS;
}

}  // namespace platform::lsa

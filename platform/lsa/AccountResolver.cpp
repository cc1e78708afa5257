/*
 * Sends account lookups to a replaceable, mutex-guarded resolver, or to the directory when none is
 * set; the logon domain is worked out separately, from settings and then the host name.
 */
#include "platform/lsa/AccountResolver.h"

#include <mutex>

#include "platform/config/PlatformConfig.h"
#include "platform/text/ci_string.h"
#include "platform/win32/ComputerName.h"

namespace platform::lsa {
namespace {

std::mutex g_mutex;
AccountResolver g_resolver;

}  // namespace

void SetAccountResolver(AccountResolver resolver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_resolver = std::move(resolver);
}

NTSTATUS ResolveAccount(const std::string& userPrincipalName, const std::string& kerberosPrincipal, Account& account) {
  AccountResolver resolver;
  {
    // Copied under the lock but called after its release, so a slow lookup holds up no other logon
    // and a resolver may itself call SetAccountResolver without deadlock.
    std::lock_guard<std::mutex> lock(g_mutex);
    resolver = g_resolver;
  }
  if (!resolver) return DirectoryAccount(userPrincipalName, kerberosPrincipal, account);
  return resolver(userPrincipalName, kerberosPrincipal, account);
}

std::string LogonDomain() {
  std::string domain = platform::config::Text("/platform/kerberos/@domain");
  if (!domain.empty()) return domain;
  const std::string realm = platform::config::Text("/platform/kerberos/@realm");
  // "EXAMPLE.COM" gives "EXAMPLE"; without a dot, find returns npos and the whole realm is kept.
  // Case stays as configured, unlike the host name below.
  if (!realm.empty()) return realm.substr(0, realm.find('.'));
  std::string host;
  if (platform::win32::ComputerName(ComputerNameDnsHostname, host)) host = host.substr(0, host.find('.'));
  if (host.empty()) return "LOCALHOST";
  return quodeck::ToUpperAscii(host);
}

}  // namespace platform::lsa

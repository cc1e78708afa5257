#include "platform/lsa/AccountResolver.h"

#include <mutex>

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
    std::lock_guard<std::mutex> lock(g_mutex);
    resolver = g_resolver;
  }
  if (!resolver) return DirectoryAccount(userPrincipalName, kerberosPrincipal, account);
  return resolver(userPrincipalName, kerberosPrincipal, account);
}

}  // namespace platform::lsa

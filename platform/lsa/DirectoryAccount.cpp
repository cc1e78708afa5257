#include "platform/lsa/AccountResolver.h"

namespace platform::lsa {

NTSTATUS DirectoryAccount(const std::string& /*userPrincipalName*/, const std::string& /*kerberosPrincipal*/,
                          Account& /*account*/) {
  return STATUS_NO_SUCH_DOMAIN;
}

}  // namespace platform::lsa

// Kerberos protocol transition (S4U2Self) with MIT Kerberos: the service, holding its own keys
// in a keytab, asks the realm's KDC for a ticket to itself on behalf of a user, without the
// user's password. The KDC vouches that the user exists and may log on; that is the whole of
// the S4U logon's proof.
//
// Configuration: the <kerberos> element of <root>/platform.xml
//
//   <kerberos realm="QUODECK.TEST" domain="QUODECK">
//     <keytab>var/krb5/service.keytab</keytab>          (relative paths: below the root)
//     <principal>HTTP/quodeck.test@QUODECK.TEST</principal>
//   </kerberos>
//
//   realm      the Kerberos realm of the users and the service (required)
//   domain     the domain name put into logon tokens; default: the realm's first label
//   keytab     the service's keys (keep it mode 0600, readable by the service only)
//   principal  the service principal the keytab holds; it must be allowed to do protocol
//              transition (MIT: +ok_to_auth_as_delegate)
//
// The realm's KDCs are found as by every Kerberos client: the system's krb5 profile
// (/etc/krb5.conf, or the file KRB5_CONFIG names).
#pragma once

#include <filesystem>
#include <string>

#include "platform/lsa/NtStatus.h"

namespace platform::lsa {

struct KerberosSettings {
  std::string realm;
  std::string domain;
  std::string servicePrincipal;
  std::filesystem::path keytab;
};

// Reads the <kerberos> element. False, with the reason in `error`, when the realm, the
// principal or the keytab is missing.
bool ReadKerberosSettings(KerberosSettings& settings, std::string& error);

// The Kerberos principal for a user principal name: a name without "@" gets the realm; a
// name whose suffix is the realm in another case gets the realm's spelling; any other suffix
// stays as it is (the KDC then decides).
std::string ClientPrincipal(const std::string& userPrincipalName, const std::string& realm);

// Performs S4U2Self for `clientPrincipal`. STATUS_SUCCESS with the KDC's canonical name of
// the client in `canonicalClient`; otherwise STATUS_NO_SUCH_USER (the KDC does not know the
// client), STATUS_ACCOUNT_DISABLED (the client may not log on), STATUS_NO_LOGON_SERVERS (no
// KDC answers), STATUS_TIME_DIFFERENCE_AT_DC, or STATUS_LOGON_FAILURE (anything else: a
// refused request, a missing or wrong keytab), with the library's own text in `detail`.
NTSTATUS S4uSelf(const KerberosSettings& settings, const std::string& clientPrincipal,
                 std::string& canonicalClient, std::string& detail);

}  // namespace platform::lsa

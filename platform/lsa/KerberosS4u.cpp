/*
 * Asks a KDC, through GSSAPI, to confirm a user without a password and reports the answer as an
 * NTSTATUS. ReadKerberosSettings fills the settings, ClientPrincipal shapes the user's name, and
 * S4uSelf takes both: it first gets the service's own credential from the keytab, then uses it to
 * impersonate the client. Everything an exchange acquires hangs on a stack-held Attempt, so an
 * early return needs no cleanup of its own. The only state shared between threads is an atomic
 * counter used in cache names.
 */
#include "platform/lsa/KerberosS4u.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <atomic>

#include "platform/config/PlatformConfig.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/text/ci_string.h"

namespace platform::lsa {
namespace {

// Sorts Kerberos error codes by what a logon caller can act on. Codes without a case, 0 included,
// become STATUS_LOGON_FAILURE, so call it only after a failure.
NTSTATUS StatusOfKrb5Error(krb5_error_code code) {
  switch (code) {
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_WRONG_REALM:
      return STATUS_NO_SUCH_USER;
    case KRB5KDC_ERR_CLIENT_REVOKED:
      return STATUS_ACCOUNT_DISABLED;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_CANT_RESOLVE:
    case KRB5_REALM_UNKNOWN:
      return STATUS_NO_LOGON_SERVERS;
    case KRB5KRB_AP_ERR_SKEW:
      return STATUS_TIME_DIFFERENCE_AT_DC;
    default:
      return STATUS_LOGON_FAILURE;
  }
}

std::string GssText(OM_uint32 status, int type, gss_OID mech) {
  std::string text;
  OM_uint32 minor = 0, context = 0;
  // One status can carry several messages; the library moves context on after each and sets it
  // back to 0 at the last. If a message cannot be fetched, the text gathered so far is returned,
  // possibly empty.
  do {
    gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, status, type, mech, &context, &buffer))) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(buffer.value), buffer.length);
    gss_release_buffer(&minor, &buffer);
  } while (context != 0);
  return text;
}

// Releases what one S4U attempt holds, the private memory ccache included (a MEMORY cache
// lives until destroyed, not until its last credential handle goes).
struct Attempt {
  gss_name_t service = GSS_C_NO_NAME;
  gss_name_t client = GSS_C_NO_NAME;
  gss_cred_id_t serviceCred = GSS_C_NO_CREDENTIAL;
  gss_cred_id_t clientCred = GSS_C_NO_CREDENTIAL;
  std::string ccache;

  ~Attempt() {
    OM_uint32 minor = 0;
    // Credentials go before the cache they were acquired with. The handles start as the GSS "none"
    // constants, so an attempt that stopped halfway releases just what it got.
    if (clientCred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &clientCred);
    if (serviceCred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &serviceCred);
    if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
    if (service != GSS_C_NO_NAME) gss_release_name(&minor, &service);
    if (!ccache.empty()) {
      krb5_context context = nullptr;
      if (krb5_init_context(&context) == 0) {
        krb5_ccache cache = nullptr;
        // krb5_cc_destroy also closes the handle, so no krb5_cc_close follows.
        if (krb5_cc_resolve(context, ccache.c_str(), &cache) == 0) krb5_cc_destroy(context, cache);
        krb5_free_context(context);
      }
    }
  }
};

std::atomic<unsigned long> g_attempt{0};

}  // namespace

bool ReadKerberosSettings(KerberosSettings& settings, std::string& error) {
  // Clears values left from an earlier read. On a false return the realm and principal may be
  // filled in, while keytab and domain are still empty.
  settings = KerberosSettings{};
  settings.realm = platform::config::Text("/platform/kerberos/@realm");
  settings.servicePrincipal = platform::config::Text("/platform/kerberos/principal");
  std::string keytab = platform::config::Text("/platform/kerberos/keytab");
  if (settings.realm.empty() || settings.servicePrincipal.empty() || keytab.empty()) {
    error = "platform.xml: <kerberos> needs a realm, a <principal> and a <keytab>";
    return false;
  }
  settings.keytab = keytab;
  if (settings.keytab.is_relative()) settings.keytab = platform::config::InstallRoot() / settings.keytab;
  settings.domain = LogonDomain();
  return true;
}

std::string ClientPrincipal(const std::string& userPrincipalName, const std::string& realm) {
  // The last "@" separates the realm, so an earlier "@" stays part of the name.
  std::size_t at = userPrincipalName.rfind('@');
  if (at == std::string::npos) return userPrincipalName + "@" + realm;
  if (quodeck::EqualsNoCase(std::string_view(userPrincipalName).substr(at + 1), realm)) {
    return userPrincipalName.substr(0, at + 1) + realm;
  }
  return userPrincipalName;
}

NTSTATUS S4uSelf(const KerberosSettings& settings, const std::string& clientPrincipal, std::string& canonicalClient,
                 std::string& detail) {
  canonicalClient.clear();
  detail.clear();
  Attempt attempt;
  OM_uint32 major = 0, minor = 0;

  gss_buffer_desc serviceName{settings.servicePrincipal.size(), const_cast<char*>(settings.servicePrincipal.data())};
  major = gss_import_name(&minor, &serviceName, GSS_KRB5_NT_PRINCIPAL_NAME, &attempt.service);
  if (GSS_ERROR(major)) {
    detail = "service principal: " + GssText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    return STATUS_LOGON_FAILURE;
  }
  gss_buffer_desc clientName{clientPrincipal.size(), const_cast<char*>(clientPrincipal.data())};
  major = gss_import_name(&minor, &clientName, GSS_KRB5_NT_PRINCIPAL_NAME, &attempt.client);
  if (GSS_ERROR(major)) {
    detail = "client principal: " + GssText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    return STATUS_NO_SUCH_USER;
  }

  // The service's own ticket-granting ticket comes from its keytab into a memory cache of this
  // attempt alone, so that concurrent logons never share or race on a cache.
  attempt.ccache = "MEMORY:qd-s4u-" + std::to_string(reinterpret_cast<std::uintptr_t>(&attempt)) + "-" +
                   std::to_string(g_attempt.fetch_add(1));
  std::string keytab = settings.keytab.string();
  // The elements hold bare pointers into keytab and attempt.ccache, so neither string may change
  // or go away before the acquire call returns.
  gss_key_value_element_desc elements[] = {
      {"client_keytab", keytab.c_str()},
      {"ccache", attempt.ccache.c_str()},
  };
  gss_key_value_set_desc store{2, elements};
  gss_OID_set_desc krb5Mech{1, const_cast<gss_OID>(gss_mech_krb5)};
  major = gss_acquire_cred_from(&minor, attempt.service, GSS_C_INDEFINITE, &krb5Mech, GSS_C_INITIATE, &store,
                                &attempt.serviceCred, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    detail = "service credentials: " + GssText(minor, GSS_C_MECH_CODE, const_cast<gss_OID>(gss_mech_krb5));
    // The client has not been asked about yet. An unknown principal here would be the service's
    // own, and passing that code on would wrongly blame the user; only an unreachable KDC keeps
    // its own status.
    return StatusOfKrb5Error(static_cast<krb5_error_code>(minor)) == STATUS_NO_LOGON_SERVERS ? STATUS_NO_LOGON_SERVERS
                                                                                              : STATUS_LOGON_FAILURE;
  }

  // This is the step that needs the KDC's consent for the user, made with the service credential
  // acquired above.
  major = gss_acquire_cred_impersonate_name(&minor, attempt.serviceCred, attempt.client, GSS_C_INDEFINITE, &krb5Mech,
                                            GSS_C_INITIATE, &attempt.clientCred, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    detail = GssText(minor, GSS_C_MECH_CODE, const_cast<gss_OID>(gss_mech_krb5));
    // Falls back to the generic GSS text when the mechanism has none for its minor code.
    if (detail.empty()) detail = GssText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    return StatusOfKrb5Error(static_cast<krb5_error_code>(minor));
  }

  gss_name_t name = GSS_C_NO_NAME;
  major = gss_inquire_cred(&minor, attempt.clientCred, &name, nullptr, nullptr, nullptr);
  if (!GSS_ERROR(major)) {
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (!GSS_ERROR(gss_display_name(&minor, name, &text, nullptr))) {
      canonicalClient.assign(static_cast<const char*>(text.value), text.length);
      gss_release_buffer(&minor, &text);
    }
    gss_release_name(&minor, &name);
  }
  // The exchange has already succeeded, so failing to read the name back is no error; the
  // requested principal stands in for it.
  if (canonicalClient.empty()) canonicalClient = clientPrincipal;
  return STATUS_SUCCESS;
}

}  // namespace platform::lsa

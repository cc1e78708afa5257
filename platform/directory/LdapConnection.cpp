#include "platform/directory/LdapConnection.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <ldap.h>
#include <ldap_schema.h>

#include "platform/com/Variant.h"
#include "platform/config/ModuleObjects.h"

namespace platform::directory {

struct SchemaTypes {
  std::map<std::string, ADSTYPE> types;  // lower-case attribute name -> type
};

namespace {

// Whether `text` begins with `count` decimal digits.
bool LeadingDigits(const std::string& text, std::size_t count) {
  return text.size() >= count && std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count),
                                              [](char c) { return c >= '0' && c <= '9'; });
}

// The number the `count` digits at `at` of `text` write (digits checked before).
int DigitField(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Attributes AD defines with the Large Integer syntax; an LDAP server publishes them with the
// plain Integer syntax.
bool IsLargeIntegerName(const std::string& lower) {
  static const char* const names[] = {"accountexpires", "badpasswordtime", "lastlogon", "lastlogoff",
                                      "lastlogontimestamp", "lockouttime", "pwdlastset", "usnchanged",
                                      "usncreated", "maxpwdage", "minpwdage", "lockoutduration",
                                      "lockoutobservationwindow", "forcelogoff", "creationtime"};
  for (const char* n : names)
    if (lower == n) return true;
  return false;
}

ADSTYPE TypeOfSyntax(const std::string& syntax) {
  static const std::map<std::string, ADSTYPE> table = {
      {"1.3.6.1.4.1.1466.115.121.1.12", ADSTYPE_DN_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.15", ADSTYPE_CASE_IGNORE_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.26", ADSTYPE_CASE_EXACT_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.44", ADSTYPE_PRINTABLE_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.36", ADSTYPE_NUMERIC_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.7", ADSTYPE_BOOLEAN},
      {"1.3.6.1.4.1.1466.115.121.1.27", ADSTYPE_INTEGER},
      {"1.3.6.1.4.1.1466.115.121.1.40", ADSTYPE_OCTET_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.5", ADSTYPE_OCTET_STRING},
      {"1.3.6.1.4.1.1466.115.121.1.24", ADSTYPE_UTC_TIME},
      {"1.3.6.1.4.1.1466.115.121.1.53", ADSTYPE_UTC_TIME},
      {"1.2.840.113556.1.4.906", ADSTYPE_LARGE_INTEGER},
      {"1.2.840.113556.1.4.907", ADSTYPE_NT_SECURITY_DESCRIPTOR},
      {"1.2.840.113556.1.4.904", ADSTYPE_DN_WITH_STRING},
  };
  auto it = table.find(syntax);
  return it == table.end() ? ADSTYPE_CASE_IGNORE_STRING : it->second;
}

std::mutex g_schemaMutex;
// A module object (platform/config/ModuleObjects.h), guarded by g_schemaMutex.
constinit platform::config::ModuleObject<std::map<std::string, std::shared_ptr<const SchemaTypes>>> g_schemaCache;

std::map<std::string, std::shared_ptr<const SchemaTypes>>& SchemaCache() { return g_schemaCache.Get(); }

std::string ServerDiagnostic(LDAP* ld) {
  char* message = nullptr;
  std::string text;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message) {
    text = message;
    ldap_memfree(message);
  }
  return text;
}

}  // namespace

HRESULT LdapFailure(int code, const std::string& what, const std::string& diagnostic) {
  DWORD error;
  switch (code) {
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_TIMEOUT:
      error = ERROR_DS_SERVER_DOWN;
      break;
    case LDAP_INVALID_CREDENTIALS:
      error = ERROR_LOGON_FAILURE;
      break;
    case LDAP_NO_SUCH_OBJECT:
      error = ERROR_DS_NO_SUCH_OBJECT;
      break;
    case LDAP_FILTER_ERROR:
      error = ERROR_DS_FILTER_UNKNOWN;
      break;
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
      error = ERROR_ACCESS_DENIED;
      break;
    case LDAP_SIZELIMIT_EXCEEDED:
      error = ERROR_DS_SIZELIMIT_EXCEEDED;
      break;
    case LDAP_TIMELIMIT_EXCEEDED:
      error = ERROR_DS_TIMELIMIT_EXCEEDED;
      break;
    case LDAP_BUSY:
      error = ERROR_DS_BUSY;
      break;
    case LDAP_UNAVAILABLE:
      error = ERROR_DS_UNAVAILABLE;
      break;
    case LDAP_INVALID_DN_SYNTAX:
      error = ERROR_DS_INVALID_DN_SYNTAX;
      break;
    case LDAP_NO_MEMORY:
      error = ERROR_NOT_ENOUGH_MEMORY;
      break;
    case LDAP_OPERATIONS_ERROR:
      error = ERROR_DS_OPERATIONS_ERROR;
      break;
    default:
      error = ERROR_DS_GENERIC_ERROR;
      break;
  }
  std::string text = what + ": " + ldap_err2string(code);
  if (!diagnostic.empty()) text += " (" + diagnostic + ")";
  SetLastDirectoryError(error, text);
  return HRESULT_FROM_WIN32(error);
}

LdapConnection::~LdapConnection() {
  if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

HRESULT LdapConnection::Connect(Server server, bool asConfigured, const std::string& bindDn, std::string password,
                                std::unique_ptr<LdapConnection>& out) {
  out.reset();
  std::unique_ptr<LdapConnection> connection(new LdapConnection);
  connection->server_ = server;
  std::string error;
  if (!LoadDirectoryConfig(connection->config_, error)) {
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, error);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  const ServerConfig& settings = connection->ServerSettings();
  const char* which = server == Server::Ldap ? "ldap" : "globalCatalog";
  if (settings.uri.empty()) {
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, std::string("no ") + which + " server in platform.xml");
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  if (asConfigured && !connection->config_.passwordFile.empty() &&
      !ReadPasswordFile(connection->config_.passwordFile, password, error)) {
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, error);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }

  int rc = ldap_initialize(&connection->ld_, settings.uri.c_str());
  if (rc != LDAP_SUCCESS) {
    std::fill(password.begin(), password.end(), '\0');
    return LdapFailure(rc, "cannot use the directory address " + settings.uri);
  }
  int version = LDAP_VERSION3;
  ldap_set_option(connection->ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(connection->ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval timeout{connection->config_.timeoutSeconds, 0};
  ldap_set_option(connection->ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(connection->ld_, LDAP_OPT_TIMEOUT, &timeout);

  berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
  const std::string& dn = asConfigured ? connection->config_.bindDn : bindDn;
  rc = ldap_sasl_bind_s(connection->ld_, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                        nullptr, nullptr);
  std::fill(password.begin(), password.end(), '\0');
  if (rc != LDAP_SUCCESS) return LdapFailure(rc, "bind to " + settings.uri + " failed", ServerDiagnostic(connection->ld_));
  out = std::move(connection);
  return S_OK;
}

HRESULT LdapConnection::Open(Server server, std::unique_ptr<LdapConnection>& out) {
  HRESULT hr = Connect(server, true, std::string(), std::string(), out);
  if (SUCCEEDED(hr)) out->LoadSchema();  // without it every attribute reads as text; not fatal
  return hr;
}

HRESULT LdapConnection::CheckBind(Server server, const std::string& dn, const std::string& password) {
  if (dn.empty() || password.empty()) return E_INVALIDARG;
  std::unique_ptr<LdapConnection> connection;
  return Connect(server, false, dn, password, connection);
}

HRESULT LdapConnection::LoadSchema() {
  const std::string key = ServerSettings().uri;
  {
    std::lock_guard<std::mutex> lock(g_schemaMutex);
    auto it = SchemaCache().find(key);
    if (it != SchemaCache().end()) {
      schema_ = it->second;
      return S_OK;
    }
  }
  std::vector<LdapEntry> root;
  std::string subschema = "cn=Subschema";
  if (SUCCEEDED(Search("", 0, "(objectClass=*)", {"subschemaSubentry"}, 0, root)) && !root.empty())
    for (auto& [name, values] : root[0].attributes)
      if (Lower(name) == "subschemasubentry" && !values.empty()) subschema = values[0];
  std::vector<LdapEntry> entries;
  HRESULT hr = Search(subschema, 0, "(objectClass=subschema)", {"attributeTypes"}, 0, entries);
  if (FAILED(hr) || entries.empty()) return FAILED(hr) ? hr : E_FAIL;

  struct Raw {
    std::string syntax, sup;
  };
  std::map<std::string, Raw> raw;
  for (auto& [name, values] : entries[0].attributes) {
    if (Lower(name) != "attributetypes") continue;
    for (const std::string& text : values) {
      int code = 0;
      const char* where = nullptr;
      LDAPAttributeType* at = ldap_str2attributetype(text.c_str(), &code, &where, LDAP_SCHEMA_ALLOW_ALL);
      if (!at) continue;
      Raw r{at->at_syntax_oid ? at->at_syntax_oid : "", at->at_sup_oid ? Lower(at->at_sup_oid) : ""};
      if (at->at_names)
        for (char** n = at->at_names; *n; ++n) raw[Lower(*n)] = r;
      if (at->at_oid) raw[Lower(at->at_oid)] = r;
      ldap_attributetype_free(at);
    }
  }
  auto types = std::make_shared<SchemaTypes>();
  for (auto& [name, r] : raw) {
    std::string syntax = r.syntax;
    std::string sup = r.sup;
    for (int depth = 0; syntax.empty() && !sup.empty() && depth < 16; ++depth) {
      auto it = raw.find(sup);
      if (it == raw.end()) break;
      syntax = it->second.syntax;
      sup = it->second.sup;
    }
    // A syntax may carry a length bound: "1.3.6.1.4.1.1466.115.121.1.15{256}".
    syntax = syntax.substr(0, syntax.find('{'));
    ADSTYPE type = TypeOfSyntax(syntax);
    if (type == ADSTYPE_INTEGER && IsLargeIntegerName(name)) type = ADSTYPE_LARGE_INTEGER;
    types->types[name] = type;
  }
  std::lock_guard<std::mutex> lock(g_schemaMutex);
  SchemaCache()[key] = types;
  schema_ = types;
  return S_OK;
}

ADSTYPE LdapConnection::TypeOf(const std::string& attribute) const {
  const std::string lower = Lower(attribute);
  if (lower == "distinguishedname") return ADSTYPE_DN_STRING;
  if (schema_) {
    auto it = schema_->types.find(lower);
    if (it != schema_->types.end()) return it->second;
  }
  if (IsLargeIntegerName(lower)) return ADSTYPE_LARGE_INTEGER;
  if (lower == "objectsid" || lower == "objectguid") return ADSTYPE_OCTET_STRING;
  return ADSTYPE_CASE_IGNORE_STRING;
}

HRESULT LdapConnection::Search(const std::string& base, int scope, const std::string& filter,
                               const std::vector<std::string>& attributes, int sizeLimit,
                               std::vector<LdapEntry>& entries) {
  entries.clear();
  std::vector<char*> attrs;
  for (const std::string& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval timeout{config_.timeoutSeconds, 0};
  LDAPMessage* result = nullptr;
  int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), attributes.empty() ? nullptr : attrs.data(), 0,
                             nullptr, nullptr, &timeout, sizeLimit, &result);
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    std::string diagnostic = ServerDiagnostic(ld_);
    if (result) ldap_msgfree(result);
    return LdapFailure(rc, "search under \"" + base + "\" failed", diagnostic);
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
  return S_OK;
}

bool DecodeValue(ADSTYPE type, const std::string& raw, ADSVALUE& value) {
  value = ADSVALUE();
  value.dwType = type;
  switch (type) {
    case ADSTYPE_BOOLEAN:
      if (raw != "TRUE" && raw != "FALSE") return false;
      value.boolean = raw == "TRUE" ? TRUE : FALSE;
      return true;
    case ADSTYPE_INTEGER:
    case ADSTYPE_LARGE_INTEGER: {
      if (raw.empty()) return false;
      errno = 0;
      char* end = nullptr;
      long long n = std::strtoll(raw.c_str(), &end, 10);
      if (errno != 0 || *end != '\0') return false;
      if (type == ADSTYPE_INTEGER) value.integer = static_cast<DWORD>(n);
      else value.largeInteger = n;
      return true;
    }
    case ADSTYPE_OCTET_STRING:
    case ADSTYPE_NT_SECURITY_DESCRIPTOR:
      value.octets.assign(raw.begin(), raw.end());
      return true;
    case ADSTYPE_UTC_TIME: {
      // GeneralizedTime "YYYYMMDDHHMMSS[.fff]Z" or UTCTime "YYMMDDHHMMSSZ".
      // Each field is exactly its digits: a sign or a blank (which a scanf reading would take)
      // makes the value malformed, never a field below its range.
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
      std::size_t pos;
      if (raw.size() >= 15 && LeadingDigits(raw, 14)) {
        y = DigitField(raw, 0, 4);
        pos = 4;
      } else if (raw.size() >= 13 && LeadingDigits(raw, 12)) {
        y = DigitField(raw, 0, 2);
        y += y < 50 ? 2000 : 1900;
        pos = 2;
      } else {
        return false;
      }
      for (int* field : {&mo, &d, &h, &mi, &s}) {
        *field = DigitField(raw, pos, 2);
        pos += 2;
      }
      if (pos < raw.size() && (raw[pos] == '.' || raw[pos] == ',')) {
        int digits = 0;
        for (++pos; pos < raw.size() && std::isdigit(static_cast<unsigned char>(raw[pos])); ++pos)
          if (digits++ < 3) ms = ms * 10 + (raw[pos] - '0');
        for (; digits < 3; ++digits) ms *= 10;
      }
      if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) return false;
      value.utcTime.wYear = static_cast<WORD>(y);
      value.utcTime.wMonth = static_cast<WORD>(mo);
      value.utcTime.wDay = static_cast<WORD>(d);
      value.utcTime.wHour = static_cast<WORD>(h);
      value.utcTime.wMinute = static_cast<WORD>(mi);
      value.utcTime.wSecond = static_cast<WORD>(s);
      value.utcTime.wMilliseconds = static_cast<WORD>(ms);
      // Day of week (Sakamoto), 0 = Sunday.
      static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
      int yy = mo < 3 ? y - 1 : y;
      value.utcTime.wDayOfWeek = static_cast<WORD>((yy + yy / 4 - yy / 100 + yy / 400 + t[mo - 1] + d) % 7);
      return true;
    }
    case ADSTYPE_DN_WITH_STRING: {
      std::u16string text, dn;
      if (!ParseDnWithString(platform::com::Utf8ToUtf16(raw), text, dn)) return false;
      value.text = std::move(text);
      value.dn = std::move(dn);
      return true;
    }
    default:
      value.text = platform::com::Utf8ToUtf16(raw);
      return true;
  }
}

}  // namespace platform::directory

#include "platform/directory/LdapConnection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include <ldap.h>
#include <ldap_schema.h>

#include "platform/com/Variant.h"
#include "platform/directory/ConnectionPool.h"
#include "platform/config/ModuleObjects.h"
#include "platform/text/ci_string.h"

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

// The thread's ScopedCallTimeLimit in force; 0: none.
thread_local int t_callTimeLimit = 0;


// A new connection to `uri` bound as `dn`; the failure as an HRESULT with the thread's error.
HRESULT ConnectAs(const std::string& uri, const std::string& dn, std::string password, int timeoutSeconds,
                  std::unique_ptr<BoundConnection>& out) {
  bool badAddress = false;
  std::string diagnostic;
  const int rc = BoundConnection::Connect(uri, dn, std::move(password), timeoutSeconds, out, badAddress, diagnostic);
  if (rc == LDAP_SUCCESS) return S_OK;
  if (badAddress) return LdapFailure(rc, "cannot use the directory address " + uri);
  return LdapFailure(rc, "bind to " + uri + " failed", diagnostic);
}

}  // namespace

HRESULT LdapConnection::ReadConfig(Server server, std::unique_ptr<LdapConnection>& out) {
  out.reset();
  std::unique_ptr<LdapConnection> connection(new LdapConnection);
  connection->server_ = server;
  std::string error;
  if (!LoadDirectoryConfig(connection->config_, error)) {
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, error);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  if (connection->ServerSettings().uri.empty()) {
    const char* which = server == Server::Ldap ? "ldap" : "globalCatalog";
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, std::string("no ") + which + " server in platform.xml");
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  if (t_callTimeLimit > 0 && t_callTimeLimit < connection->config_.timeoutSeconds) {
    connection->config_.timeoutSeconds = t_callTimeLimit;
  }
  const DirectoryConfig& config = connection->config_;
  connection->target_ =
      PoolTarget(server, connection->ServerSettings().uri, config.bindDn, config.passwordFile.string(),
                 config.timeoutSeconds, static_cast<std::size_t>(config.maxConnections),
                 std::chrono::seconds(config.idleSeconds));
  out = std::move(connection);
  return S_OK;
}

HRESULT LdapConnection::Connect(std::unique_ptr<BoundConnection>& out) const {
  std::string password, error;
  if (!config_.passwordFile.empty() && !ReadPasswordFile(config_.passwordFile, password, error)) {
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, error);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  return ConnectAs(ServerSettings().uri, config_.bindDn, std::move(password), config_.timeoutSeconds, out);
}

HRESULT LdapConnection::Open(Server server, std::unique_ptr<LdapConnection>& out) {
  std::unique_ptr<LdapConnection> connection;
  HRESULT hr = ReadConfig(server, connection);
  if (FAILED(hr)) return hr;
  ConnectionLease lease;
  hr = TakeConnection(connection->target_,
                      [&connection](std::unique_ptr<BoundConnection>& made) { return connection->Connect(made); }, lease);
  if (FAILED(hr)) return hr;
  connection->LoadSchema(*lease);  // without it every attribute reads as text; not fatal
  lease.Reset();
  out = std::move(connection);
  return S_OK;
}

HRESULT LdapConnection::CheckBind(Server server, const std::string& dn, const std::string& password) {
  if (dn.empty() || password.empty()) return E_INVALIDARG;
  std::unique_ptr<LdapConnection> connection;
  HRESULT hr = ReadConfig(server, connection);
  if (FAILED(hr)) return hr;
  std::unique_ptr<BoundConnection> bound;
  return ConnectAs(connection->ServerSettings().uri, dn, password, connection->config_.timeoutSeconds, bound);
}

HRESULT LdapConnection::Search(const std::string& base, int scope, const std::string& filter,
                               const std::vector<std::string>& attributes, int sizeLimit,
                               std::vector<LdapEntry>& entries) const {
  entries.clear();
  const ConnectionMaker make = [this](std::unique_ptr<BoundConnection>& made) { return Connect(made); };
  for (int attempt = 0;; ++attempt) {
    ConnectionLease lease;
    HRESULT hr = TakeConnection(target_, make, lease);
    if (FAILED(hr)) return hr;
    std::string diagnostic;
    const int rc = lease->Search(base, scope, filter, attributes, sizeLimit, config_.timeoutSeconds, entries,
                                 diagnostic);
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) return S_OK;
    // A kept connection the server let go of since its last use (restarted, or closed it while
    // idle before the close reached this side): closed, and the search tried once on a new one.
    if (rc == LDAP_SERVER_DOWN && lease.Reused() && attempt == 0) {
      lease.Lost();
      lease.Reset();
      CountRetriedSearch();
      continue;
    }
    if (!ConnectionUsableAfter(rc)) lease.Drop();
    return LdapFailure(rc, "search under \"" + base + "\" failed", diagnostic);
  }
}

void LdapConnection::LoadSchema(BoundConnection& connection) {
  const std::string key = ServerSettings().uri;
  {
    std::lock_guard<std::mutex> lock(g_schemaMutex);
    auto it = SchemaCache().find(key);
    if (it != SchemaCache().end()) {
      schema_ = it->second;
      return;
    }
  }
  const int timeout = config_.timeoutSeconds;
  std::string diagnostic;
  std::vector<LdapEntry> root;
  std::string subschema = "cn=Subschema";
  if (connection.Search("", 0, "(objectClass=*)", {"subschemaSubentry"}, 0, timeout, root, diagnostic) ==
          LDAP_SUCCESS &&
      !root.empty())
    for (auto& [name, values] : root[0].attributes)
      if (quodeck::EqualsNoCase(name, "subschemaSubentry") && !values.empty()) subschema = values[0];
  std::vector<LdapEntry> entries;
  if (connection.Search(subschema, 0, "(objectClass=subschema)", {"attributeTypes"}, 0, timeout, entries,
                        diagnostic) != LDAP_SUCCESS ||
      entries.empty())
    return;

  struct Raw {
    std::string syntax, sup;
  };
  std::map<std::string, Raw> raw;
  for (auto& [name, values] : entries[0].attributes) {
    if (!quodeck::EqualsNoCase(name, "attributeTypes")) continue;
    for (const std::string& text : values) {
      int code = 0;
      const char* where = nullptr;
      LDAPAttributeType* at = ldap_str2attributetype(text.c_str(), &code, &where, LDAP_SCHEMA_ALLOW_ALL);
      if (!at) continue;
      Raw r{at->at_syntax_oid ? at->at_syntax_oid : "", at->at_sup_oid ? quodeck::ToLowerAscii(at->at_sup_oid) : ""};
      if (at->at_names)
        for (char** n = at->at_names; *n; ++n) raw[quodeck::ToLowerAscii(*n)] = r;
      if (at->at_oid) raw[quodeck::ToLowerAscii(at->at_oid)] = r;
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
}

ScopedCallTimeLimit::ScopedCallTimeLimit(int seconds) : previous_(t_callTimeLimit) {
  const int limit = seconds < 1 ? 1 : seconds;
  if (t_callTimeLimit == 0 || limit < t_callTimeLimit) t_callTimeLimit = limit;
}

ScopedCallTimeLimit::~ScopedCallTimeLimit() { t_callTimeLimit = previous_; }

ADSTYPE LdapConnection::TypeOf(const std::string& attribute) const {
  const std::string lower = quodeck::ToLowerAscii(attribute);
  if (lower == "distinguishedname") return ADSTYPE_DN_STRING;
  if (schema_) {
    auto it = schema_->types.find(lower);
    if (it != schema_->types.end()) return it->second;
  }
  if (IsLargeIntegerName(lower)) return ADSTYPE_LARGE_INTEGER;
  if (lower == "objectsid" || lower == "objectguid") return ADSTYPE_OCTET_STRING;
  return ADSTYPE_CASE_IGNORE_STRING;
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
      // Day of week, 0 = Sunday, of the proleptic calendar: counted by the library's civil
      // calendar, which floors its divisions, so January and February of year 0 (whose year
      // before is -1) fall on their own weekdays rather than on ones cut toward zero.
      const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                             std::chrono::day(static_cast<unsigned>(d))};
      value.utcTime.wDayOfWeek = static_cast<WORD>(std::chrono::weekday(std::chrono::sys_days(date)).c_encoding());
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

/*
 * Opens directory objects by path and hands them out either as a set of attributes read once or as
 * a search below them. The ADs functions at the end check the path, then open a connection and
 * read the entry to prove it exists, and build the object or search that takes over that
 * connection. A search fetches its whole result in ExecuteSearch and keeps it behind a handle, so
 * the row and column calls only move cursors over memory; a row must be current before its columns
 * can be read. Namespaces take another route: container, then enumerator, then one search per
 * configured server. Functions that report a directory error record it through
 * SetLastDirectoryError or the connection layer, and ADsGetLastError reads it back.
 */
#include "platform/directory/Adsi.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/directory/LdapConnection.h"
#include "platform/security/Sid.h"
#include "platform/text/ci_string.h"

using platform::com::Bstr;
using platform::com::Counted;
using platform::com::Guid;
using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;

// The result of one ExecuteSearch and the cursors over it; ADS_SEARCH_HANDLE is a pointer to this.
// It sits outside the namespace because the header declares it there.
struct AdsSearchState {
  std::vector<platform::directory::LdapEntry> entries;
  std::vector<std::string> requested;  // attribute names asked for (empty: all)
  // Runs from -1 (before the first row) to entries.size() (past the last); only values between
  // them name a row.
  long row = -1;
  // Index into the list ColumnNames builds for the current row; GetNextRow sets it back to 0 on
  // each new row.
  std::size_t nextColumn = 0;
};

namespace platform::directory {
namespace {

// Where a path points.
struct ParsedPath {
  Server server = Server::Ldap;
  bool rootDse = false;
  std::string dn;
};

// Splits a path into server and DN, leaving the DN's escapes as written. The prefixes match
// case-sensitively, and a prefix with nothing after it is refused.
bool ParsePath(const std::u16string& path16, ParsedPath& parsed) {
  const std::string path = Utf16ToUtf8(path16);
  std::string rest;
  if (path.rfind("LDAP://", 0) == 0) {
    parsed.server = Server::Ldap;
    rest = path.substr(7);
  } else if (path.rfind("GC://", 0) == 0) {
    parsed.server = Server::GlobalCatalog;
    rest = path.substr(5);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  if (quodeck::EqualsNoCase(rest, "rootDSE")) {
    if (parsed.server != Server::Ldap) return false;
    parsed.rootDse = true;
    return true;
  }
  // An unescaped "/" would introduce a server name, which this layer does not take.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Skips the character after a backslash, so "CN=A\/B,DC=x" passes while "host/DC=x" is
    // refused.
    if (rest[i] == '\\') ++i;
    else if (rest[i] == '/') return false;
  }
  parsed.dn = rest;
  return true;
}

HRESULT BadPath(const std::u16string& path) {
  SetLastDirectoryError(ERROR_BAD_PATHNAME, "unsupported directory path \"" + Utf16ToUtf8(path) + "\"");
  return E_ADS_BAD_PATHNAME;
}

class DnWithString : public Counted<IADsDNWithString> {
 public:
  DnWithString(std::u16string text, std::u16string dn) : text_(std::move(text)), dn_(std::move(dn)) {}
  HRESULT get_StringValue(Bstr* value) override {
    if (!value) return E_POINTER;
    *value = text_;
    return S_OK;
  }
  HRESULT get_DNString(Bstr* value) override {
    if (!value) return E_POINTER;
    *value = dn_;
    return S_OK;
  }

 private:
  std::u16string text_;
  std::u16string dn_;
};

// Values of one attribute as a Variant of its type; a false result leaves `out` empty.
HRESULT ToVariant(const ADSVALUE& value, Variant& out) {
  switch (value.dwType) {
    case ADSTYPE_BOOLEAN:
      out = Variant::Bool(value.boolean != FALSE);
      return S_OK;
    case ADSTYPE_INTEGER:
      out = Variant::I4(static_cast<std::int32_t>(value.integer));
      return S_OK;
    case ADSTYPE_LARGE_INTEGER:
      out = Variant::I8(value.largeInteger);
      return S_OK;
    case ADSTYPE_UTC_TIME:
      out = Variant::Date(UtcTimeToOleDate(value.utcTime));
      return S_OK;
    // Binary values get no Variant form; a caller who needs the bytes reads them with GetColumn,
    // which returns the decoded ADSVALUE itself.
    case ADSTYPE_OCTET_STRING:
    case ADSTYPE_NT_SECURITY_DESCRIPTOR:
      return E_ADS_CANT_CONVERT_DATATYPE;
    case ADSTYPE_DN_WITH_STRING: {
      IADsDNWithString* object = new DnWithString(value.text, value.dn);
      out = Variant::Dispatch(object);
      // The new object starts with one reference and the Variant holds its own, so this one is
      // dropped; without it the object would never be freed.
      object->Release();
      return S_OK;
    }
    default:
      out = Variant::Str(value.text);
      return S_OK;
  }
}

// Holds a snapshot of the entry taken when the object was opened: later changes in the directory
// do not show up in Get or GetEx. The connection is kept for looking up attribute types. Unlike
// the other classes here it is not reference counted but owned by a shared_ptr.
class AdsObject : public IADs {
 public:
  AdsObject(std::unique_ptr<LdapConnection> connection, LdapEntry entry)
      : connection_(std::move(connection)), entry_(std::move(entry)) {}

  HRESULT Get(const std::u16string& name, Variant* value) override { return Read(name, value, false); }
  HRESULT GetEx(const std::u16string& name, Variant* value) override { return Read(name, value, true); }

 private:
  // Shared by Get and GetEx, which differ only in whether a single value is wrapped in an array.
  // The caller's Variant is written only on success.
  HRESULT Read(const std::u16string& name16, Variant* value, bool asArray) {
    if (!value) return E_POINTER;
    const std::string name = Utf16ToUtf8(name16);
    const std::vector<std::string>* raw = nullptr;
    // Attribute names compare without case. An attribute that is present with no values counts as
    // absent, which also lets a value appended by AddIfMissing be found after an empty one.
    for (const auto& [attribute, values] : entry_.attributes)
      if (quodeck::EqualsNoCase(attribute, name) && !values.empty()) raw = &values;
    // Declared outside the if because raw may point at it until the conversion loop is done.
    std::vector<std::string> dnValue;
    // The DN comes with the entry rather than as an attribute, so it is supplied from there when
    // the server did not send distinguishedName.
    if (!raw && quodeck::EqualsNoCase(name, "distinguishedName") && !entry_.dn.empty()) {
      dnValue.push_back(entry_.dn);
      raw = &dnValue;
    }
    if (!raw) {
      SetLastDirectoryError(static_cast<DWORD>(E_ADS_PROPERTY_NOT_FOUND), "no value of " + name);
      return E_ADS_PROPERTY_NOT_FOUND;
    }
    const ADSTYPE type = connection_->TypeOf(name);
    std::vector<Variant> converted;
    // One value that cannot be decoded or converted fails the whole call, so a caller gets every
    // value or none.
    for (const std::string& text : *raw) {
      ADSVALUE decoded;
      Variant v;
      HRESULT hr = DecodeValue(type, text, decoded) ? ToVariant(decoded, v) : E_ADS_CANT_CONVERT_DATATYPE;
      if (FAILED(hr)) {
        SetLastDirectoryError(static_cast<DWORD>(hr), "cannot convert a value of " + name);
        return hr;
      }
      converted.push_back(std::move(v));
    }
    if (converted.size() == 1 && !asArray) {
      *value = std::move(converted[0]);
      return S_OK;
    }
    // One dimension with lower bound 0: three values get the indexes 0 to 2.
    SafeArrayPtr array = SafeArray::Create(VT_VARIANT, {{static_cast<ULONG>(converted.size()), 0}});
    if (!array) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < converted.size(); ++i) array->PutElement({static_cast<LONG>(i)}, converted[i]);
    *value = Variant::Array(array);
    return S_OK;
  }

  std::unique_ptr<LdapConnection> connection_;
  LdapEntry entry_;
};

class DirectorySearch : public Counted<IDirectorySearch> {
 public:
  DirectorySearch(std::unique_ptr<LdapConnection> connection, std::string base)
      : connection_(std::move(connection)), base_(std::move(base)) {}
  // Frees the results of handles the caller never closed; a handle is therefore dead once its
  // search object is gone.
  ~DirectorySearch() override {
    for (AdsSearchState* state : open_) delete state;
  }

  // Entries are applied in order and a bad one does not stop or undo the others: with a good
  // scope, an unknown preference and a good limit, both good ones take effect and the call still
  // returns E_INVALIDARG. Each entry's dwStatus tells which was refused. The settings last for
  // later ExecuteSearch calls and do not touch results already fetched.
  HRESULT SetSearchPreference(ADS_SEARCHPREF_INFO* prefs, DWORD count) override {
    if (!prefs && count) return E_POINTER;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
      ADS_SEARCHPREF_INFO& p = prefs[i];
      p.dwStatus = ADS_STATUS_S_OK;
      if (p.dwSearchPref == ADS_SEARCHPREF_SEARCH_SCOPE && p.value <= ADS_SCOPE_SUBTREE) {
        scope_ = static_cast<int>(p.value);
      } else if (p.dwSearchPref == ADS_SEARCHPREF_SIZE_LIMIT) {
        sizeLimit_ = static_cast<int>(p.value);
      } else {
        p.dwStatus = ADS_STATUS_INVALID_SEARCHPREF;
        result = E_INVALIDARG;
      }
    }
    return result;
  }

  HRESULT ExecuteSearch(const std::u16string& filter, const std::vector<std::u16string>& attributes,
                        ADS_SEARCH_HANDLE* handle) override {
    if (!handle) return E_POINTER;
    *handle = nullptr;
    // Owned here until the search has succeeded, so a failure frees the state and leaves the
    // caller's handle null.
    auto state = std::make_unique<AdsSearchState>();
    for (const std::u16string& a : attributes) state->requested.push_back(Utf16ToUtf8(a));
    HRESULT hr = connection_->Search(base_, scope_, Utf16ToUtf8(filter), state->requested, sizeLimit_, state->entries);
    if (FAILED(hr)) return hr;
    *handle = state.release();
    // From here open_ owns the state; it is deleted by CloseSearchHandle or by the destructor.
    open_.push_back(*handle);
    return S_OK;
  }

  HRESULT GetFirstRow(ADS_SEARCH_HANDLE handle) override {
    if (!Known(handle)) return E_HANDLE;
    // Rewinds to before the first row and steps once. The rows are in memory, so this can be
    // repeated without another search.
    handle->row = -1;
    return GetNextRow(handle);
  }

  HRESULT GetNextRow(ADS_SEARCH_HANDLE handle) override {
    if (!Known(handle)) return E_HANDLE;
    // With two entries row goes -1, 0, 1 and then 2, where it stays however often this is called.
    // Parking it at the size makes Current return null, so column calls after the end give
    // E_ADS_COLUMN_NOT_SET instead of the last row's data.
    if (handle->row + 1 >= static_cast<long>(handle->entries.size())) {
      handle->row = static_cast<long>(handle->entries.size());
      return S_ADS_NOMORE_ROWS;
    }
    ++handle->row;
    handle->nextColumn = 0;
    return S_OK;
  }

  HRESULT GetNextColumnName(ADS_SEARCH_HANDLE handle, std::u16string* name) override {
    if (!Known(handle)) return E_HANDLE;
    if (!name) return E_POINTER;
    const LdapEntry* entry = Current(handle);
    if (!entry) return E_ADS_COLUMN_NOT_SET;
    // Rebuilt on each call; nextColumn stays a valid index because neither the entry nor the
    // requested names change after ExecuteSearch.
    std::vector<std::string> names = ColumnNames(*handle, *entry);
    if (handle->nextColumn >= names.size()) return S_ADS_NOMORE_COLUMNS;
    *name = Utf8ToUtf16(names[handle->nextColumn++]);
    return S_OK;
  }

  // Looks the name up in the current row itself, without regard to the GetNextColumnName cursor.
  // An attribute that is present but has no values gives S_OK with a count of 0.
  HRESULT GetColumn(ADS_SEARCH_HANDLE handle, const std::u16string& name16, ADS_SEARCH_COLUMN* column) override {
    if (!Known(handle)) return E_HANDLE;
    if (!column) return E_POINTER;
    const LdapEntry* entry = Current(handle);
    if (!entry) return E_ADS_COLUMN_NOT_SET;
    const std::string name = Utf16ToUtf8(name16);
    const std::vector<std::string>* raw = nullptr;
    // Becomes the server's spelling when the attribute is found, so asking for "MAIL" can return a
    // column named "mail".
    std::string spelled = name;
    for (const auto& [attribute, values] : entry->attributes)
      if (quodeck::EqualsNoCase(attribute, name)) {
        raw = &values;
        spelled = attribute;
      }
    std::vector<std::string> dnValue;
    if (!raw && quodeck::EqualsNoCase(name, "distinguishedName")) {
      dnValue.push_back(entry->dn);
      raw = &dnValue;
    }
    if (!raw) return E_ADS_COLUMN_NOT_SET;
    ADS_SEARCH_COLUMN result;
    result.pszAttrName = Utf8ToUtf16(spelled);
    result.dwADsType = connection_->TypeOf(spelled);
    for (const std::string& text : *raw) {
      ADSVALUE value;
      // A value that does not decode as the attribute's type is left out, where Get would fail.
      // dwNumValues below counts what was decoded, so it can be smaller than the number of values
      // the server sent.
      if (DecodeValue(result.dwADsType, text, value)) result.pADsValues.push_back(std::move(value));
    }
    result.dwNumValues = static_cast<DWORD>(result.pADsValues.size());
    *column = std::move(result);
    return S_OK;
  }

  HRESULT FreeColumn(ADS_SEARCH_COLUMN* column) override {
    if (!column) return E_POINTER;
    *column = ADS_SEARCH_COLUMN();
    return S_OK;
  }

  HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE handle) override {
    auto it = std::find(open_.begin(), open_.end(), handle);
    if (it == open_.end()) return E_HANDLE;
    delete *it;
    open_.erase(it);
    return S_OK;
  }

 private:
  // Looks the pointer up in open_ without dereferencing it, so a handle that was closed or belongs
  // to another search is answered with E_HANDLE. Each handle call must do this before it touches
  // the state.
  bool Known(ADS_SEARCH_HANDLE handle) const {
    return handle && std::find(open_.begin(), open_.end(), handle) != open_.end();
  }
  // The current entry, or null before the first row and past the last. The pointer is into the
  // handle's entries and ends with the handle.
  static const LdapEntry* Current(ADS_SEARCH_HANDLE handle) {
    if (handle->row < 0 || handle->row >= static_cast<long>(handle->entries.size())) return nullptr;
    return &handle->entries[static_cast<std::size_t>(handle->row)];
  }
  // The row's columns: the attributes the server returned that were asked for (a server may
  // add subtypes of a name asked for), then distinguishedName when it was asked for.
  static std::vector<std::string> ColumnNames(const AdsSearchState& state, const LdapEntry& entry) {
    std::vector<std::string> names;
    bool wantDn = false;
    for (const std::string& r : state.requested) wantDn = wantDn || quodeck::EqualsNoCase(r, "distinguishedName");
    for (const auto& [attribute, values] : entry.attributes) {
      bool asked = state.requested.empty();
      for (const std::string& r : state.requested) asked = asked || quodeck::EqualsNoCase(r, attribute);
      if (asked) names.push_back(attribute);
      // The server sent the attribute itself, so it must not be listed a second time below.
      if (quodeck::EqualsNoCase(attribute, "distinguishedName")) wantDn = false;
    }
    if (wantDn) names.push_back("distinguishedName");
    return names;
  }

  std::unique_ptr<LdapConnection> connection_;
  std::string base_;
  // The same value as ADS_SCOPE_SUBTREE.
  int scope_ = 2;
  int sizeLimit_ = 0;
  std::vector<AdsSearchState*> open_;
};

// The children of a namespace: its configured server, bound as each is fetched.
class NamespaceEnumerator : public Counted<IEnumVARIANT> {
 public:
  NamespaceEnumerator(Server server, bool configured) : server_(server), count_(configured ? 1 : 0) {}

  // Asking for 2 when one server is configured fills one element, sets *fetched to 1 and returns
  // S_FALSE. A count of 0 returns S_OK.
  HRESULT Next(ULONG count, Variant* values, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!values && count) return E_POINTER;
    ULONG done = 0;
    while (done < count && next_ < count_) {
      std::unique_ptr<LdapConnection> connection;
      HRESULT hr = LdapConnection::Open(server_, connection);
      // next_ has not moved yet, so a later call tries the same child again.
      if (FAILED(hr)) return hr;
      // Copied first, because the next line moves the connection away and the settings are reached
      // through it.
      const std::string base = connection->ServerSettings().base;
      IDirectorySearch* child = new DirectorySearch(std::move(connection), base);
      values[done] = Variant::Dispatch(child);
      child->Release();
      ++next_;
      ++done;
      // Updated for each child rather than at the end, so the number is right even if opening a
      // later one fails.
      if (fetched) *fetched = done;
    }
    return done == count ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  Server server_;
  std::size_t count_;
  std::size_t next_ = 0;
};

class NamespaceContainer : public Counted<IADsContainer> {
 public:
  // Records only whether a server is configured; no connection is made until an enumerator's Next.
  NamespaceContainer(Server server, bool configured) : server_(server), configured_(configured) {}
  HRESULT get__NewEnum(IEnumVARIANT** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = new NamespaceEnumerator(server_, configured_);
    return S_OK;
  }

 private:
  Server server_;
  bool configured_;
};

// Opens a connection and reads the one object named by dn, which is also the existence check for a
// search base. An empty dn reads the root DSE.
HRESULT OpenEntry(Server server, const std::string& dn, std::unique_ptr<LdapConnection>& connection,
                  LdapEntry& entry) {
  HRESULT hr = LdapConnection::Open(server, connection);
  if (FAILED(hr)) return hr;
  std::vector<LdapEntry> entries;
  // Scope 0 is the object itself and size limit 0 means none. "*" asks for the user attributes and
  // "+" for the operational ones; the root DSE publishes its naming contexts as operational
  // attributes, so "*" alone could miss them.
  hr = connection->Search(dn, 0, "(objectClass=*)", {"*", "+"}, 0, entries);
  if (FAILED(hr)) return hr;
  // A search can succeed and return nothing; turning that into a failure keeps entries[0] below
  // valid.
  if (entries.empty()) return LdapFailure(32 /* LDAP_NO_SUCH_OBJECT */, "no object \"" + dn + "\"");
  entry = std::move(entries[0]);
  return S_OK;
}

// Fills in a configured value only where the server gave none. An empty configured value adds
// nothing, so Get then reports the property as not found.
void AddIfMissing(LdapEntry& entry, const char* name, const std::string& value) {
  if (value.empty()) return;
  for (const auto& [attribute, values] : entry.attributes)
    if (quodeck::EqualsNoCase(attribute, name) && !values.empty()) return;
  entry.attributes.emplace_back(name, std::vector<std::string>{value});
}

}  // namespace

bool SidBytesToText(const std::vector<BYTE>& bytes, std::string& text) {
  platform::security::Sid sid;
  // On failure text keeps what it held before.
  if (!platform::security::Sid::FromBinary(bytes.data(), bytes.size(), sid)) return false;
  text = sid.ToString();
  return true;
}

bool GuidBytesToText(const std::vector<BYTE>& b, std::string& text) {
  if (b.size() != 16) return false;
  char buffer[40];
  // The first three fields are stored low byte first and are reversed here, while the last eight
  // bytes are printed in order: stored FF 19 96 6F becomes 6F9619FF. The 38 characters and the NUL
  // fit in the 40-byte buffer.
  std::snprintf(buffer, sizeof(buffer), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  text = buffer;
  return true;
}

HRESULT CreateDNWithString(const std::u16string& text, const std::u16string& dn, IADsDNWithString** object) {
  if (!object) return E_POINTER;
  *object = new DnWithString(text, dn);
  return S_OK;
}

double UtcTimeToOleDate(const ADS_UTC_TIME& t) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift the
  // result.
  const double seconds = static_cast<double>(timegm(&tm)) + t.wMilliseconds / 1000.0;
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. Noon on 1970-01-02 is 129600
  // seconds, or 1.5 days, and gives 25570.5.
  return seconds / 86400.0 + 25569.0;
}

}  // namespace platform::directory

using namespace platform::directory;

HRESULT ADsGetObject(const std::u16string& path, std::shared_ptr<IADs>& object) {
  object.reset();
  ParsedPath parsed;
  if (!ParsePath(path, parsed)) return BadPath(path);
  std::unique_ptr<LdapConnection> connection;
  LdapEntry entry;
  HRESULT hr = OpenEntry(parsed.server, parsed.rootDse ? std::string() : parsed.dn, connection, entry);
  if (FAILED(hr)) return hr;
  // Done before the connection is moved into the object, since the configuration is read through
  // it.
  if (parsed.rootDse) {
    AddIfMissing(entry, "defaultNamingContext", connection->Config().ldap.base);
    AddIfMissing(entry, "configurationNamingContext", connection->Config().configurationNamingContext);
  }
  object = std::make_shared<AdsObject>(std::move(connection), std::move(entry));
  return S_OK;
}

HRESULT ADsGetObject(const std::u16string& path, std::shared_ptr<IDirectorySearch>& search) {
  search.reset();
  ParsedPath parsed;
  // The root DSE can be read but is no base for a search, so it is refused like a malformed path.
  if (!ParsePath(path, parsed) || parsed.rootDse) return BadPath(path);
  std::unique_ptr<LdapConnection> connection;
  LdapEntry entry;
  // The entry is read only to prove the base exists and is then dropped; the connection goes on to
  // the search.
  HRESULT hr = OpenEntry(parsed.server, parsed.dn, connection, entry);
  if (FAILED(hr)) return hr;
  // The shared_ptr takes over the reference the new object starts with, so there is no Release
  // here.
  search = platform::com::AdoptShared<IDirectorySearch>(new DirectorySearch(std::move(connection), parsed.dn));
  return S_OK;
}

HRESULT ADsOpenObject(const std::u16string& path, const std::u16string& user, const std::u16string& password,
                      DWORD /*flags*/, std::shared_ptr<IDirectorySearch>& search) {
  search.reset();
  // Checked before the path, so credentials together with a bad path give E_INVALIDARG.
  if (!user.empty() || !password.empty()) {
    SetLastDirectoryError(ERROR_NOT_SUPPORTED, "explicit credentials are not taken; the configured account binds");
    return E_INVALIDARG;
  }
  return ADsGetObject(path, search);
}

HRESULT ADsOpenObject(const std::u16string& path, const std::u16string& user, const std::u16string& password,
                      DWORD /*flags*/, IADsContainer** container) {
  if (!container) return E_POINTER;
  *container = nullptr;
  if (!user.empty() || !password.empty()) {
    SetLastDirectoryError(ERROR_NOT_SUPPORTED, "explicit credentials are not taken; the configured account binds");
    return E_INVALIDARG;
  }
  Server server;
  if (path == u"GC:") server = Server::GlobalCatalog;
  else if (path == u"LDAP:") server = Server::Ldap;
  else return BadPath(path);
  DirectoryConfig config;
  std::string error;
  if (!LoadDirectoryConfig(config, error)) {
    SetLastDirectoryError(ERROR_BAD_CONFIGURATION, error);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  const ServerConfig& settings = server == Server::Ldap ? config.ldap : config.globalCatalog;
  *container = new NamespaceContainer(server, !settings.uri.empty());
  return S_OK;
}

HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** enumerator) {
  if (!container || !enumerator) return E_POINTER;
  *enumerator = nullptr;
  return container->get__NewEnum(enumerator);
}

HRESULT ADsEnumerateNext(IEnumVARIANT* enumerator, ULONG count, Variant* values, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (!enumerator || (!values && count)) return E_POINTER;
  return enumerator->Next(count, values, fetched);
}

// Gives up the caller's reference; the pointer must not be used afterwards unless the caller holds
// another one.
HRESULT ADsFreeEnumerator(IEnumVARIANT* enumerator) {
  if (!enumerator) return E_POINTER;
  enumerator->Release();
  return S_OK;
}

HRESULT ADsGetLastError(DWORD* error, char16_t* errorBuffer, DWORD errorLength, char16_t* nameBuffer,
                        DWORD nameLength) {
  // The zero-length check also protects the copies below, where length - 1 on an unsigned 0 would
  // wrap to a huge count.
  if (!error || !errorBuffer || !nameBuffer || errorLength == 0 || nameLength == 0) return E_INVALIDARG;
  *error = platform::directory::LastDirectoryErrorCode();
  auto copy = [](const std::u16string& text, char16_t* buffer, DWORD length) {
    // Leaves room for the NUL: with a length of 5, "LDAP Provider" is cut to "LDAP". The call
    // still returns S_OK when text was cut.
    std::size_t n = std::min<std::size_t>(text.size(), length - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = u'\0';
  };
  copy(Utf8ToUtf16(platform::directory::LastDirectoryErrorText()), errorBuffer, errorLength);
  copy(u"LDAP Provider", nameBuffer, nameLength);
  return S_OK;
}

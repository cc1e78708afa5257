// The directory interfaces the system uses, in the shape of Active Directory Service
// Interfaces, over OpenLDAP's client library: open an object by path, read its attributes
// (Get, GetEx) and run subtree searches that hand back typed columns.
//
// Paths:
//   "LDAP://rootDSE"   the LDAP server's root DSE; defaultNamingContext and
//                      configurationNamingContext come from platform.xml when the server does
//                      not publish them (see DirectoryConfig.h)
//   "LDAP://<dn>"      an object on the LDAP server;   "GC://<dn>" an object on the global catalog
//   "LDAP:", "GC:"     the namespaces: containers (ADsOpenObject for IADsContainer) whose
//                      children are the servers platform.xml names for them, walked with
//                      ADsBuildEnumerator / ADsEnumerateNext / ADsFreeEnumerator; each child
//                      is asked for IDirectorySearch (a search below the server's base)
// Server names inside a path are not supported: the servers are those of platform.xml, and a
// DN must escape "/" (as "\2f", see EscapeDnValue). Every open makes sure a connection bound
// as the configured account can be had and checks that the object exists. The layer keeps its
// bound connections (ConnectionPool.h): an object holds none, each search takes one for its
// round trip and gives it back, and a kept connection the server let go of is replaced.
//
// Failures are HRESULTs: LDAP result codes map to the Win32 directory errors ADSI reports
// (HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN), ...(ERROR_DS_NO_SUCH_OBJECT), ...(ERROR_LOGON_FAILURE),
// ...). The calling thread's last directory error (code, server text, provider name) is kept
// for ADsGetLastError. No call throws.
//
// Values: directory strings and DNs are UTF-16 texts; integers ADSTYPE_INTEGER; the
// large-integer attributes (accountExpires, pwdLastSet, ...) ADSTYPE_LARGE_INTEGER; binary
// values (objectSid, objectGUID) ADSTYPE_OCTET_STRING; generalized time ADSTYPE_UTC_TIME; the
// DN-with-string syntax ("S:<count>:<text>:<dn>") ADSTYPE_DN_WITH_STRING, handed out by Get
// and GetEx as an object offering IADsDNWithString. The type of an attribute comes from the
// server's subschema (read once per server).
//
// Objects that are asked for their interfaces (IUnknown: the search, the namespace container,
// its enumerator, its children, DN-with-string values) are counted; the layer hands
// IDirectorySearch to its users in a shared_ptr that holds one reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/directory/AdsValue.h"
#include "platform/directory/DirectoryError.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

struct ADS_SEARCH_COLUMN {
  std::u16string pszAttrName;
  ADSTYPE dwADsType = ADSTYPE_INVALID;
  std::vector<ADSVALUE> pADsValues;
  DWORD dwNumValues = 0;
};

enum ADS_SEARCHPREF_ENUM { ADS_SEARCHPREF_SEARCH_SCOPE = 5, ADS_SEARCHPREF_SIZE_LIMIT = 2 };
enum ADS_SCOPEENUM { ADS_SCOPE_BASE = 0, ADS_SCOPE_ONELEVEL = 1, ADS_SCOPE_SUBTREE = 2 };
enum ADS_STATUSENUM { ADS_STATUS_S_OK = 0, ADS_STATUS_INVALID_SEARCHPREF = 1, ADS_STATUS_INVALID_SEARCHPREFVALUE = 2 };

struct ADS_SEARCHPREF_INFO {
  ADS_SEARCHPREF_ENUM dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
  DWORD value = 0;  // the scope or the limit
  ADS_STATUSENUM dwStatus = ADS_STATUS_S_OK;
};

// Authentication flags of ADsOpenObject (the bind is always as the configured account).
inline constexpr DWORD ADS_SECURE_AUTHENTICATION = 0x1;

struct AdsSearchState;
using ADS_SEARCH_HANDLE = AdsSearchState*;

// Searches below the object it was opened on. One object is used by one thread at a time.
class IDirectorySearch : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7B3C1A20, 0x5E41, 0x4C8D, {0x9A, 0x12, 0x3F, 0x6B, 0x80, 0x21, 0xD4, 0x01}};

  // Scope (default subtree) and size limit (default none); an unknown preference is marked
  // ADS_STATUS_INVALID_SEARCHPREF and the call gives E_INVALIDARG.
  virtual HRESULT SetSearchPreference(ADS_SEARCHPREF_INFO* prefs, DWORD count) = 0;
  // Runs the search (the whole result is fetched here, so server errors are reported here) and
  // returns a handle for the row calls. Empty `attributes` asks for every user attribute.
  virtual HRESULT ExecuteSearch(const std::u16string& filter, const std::vector<std::u16string>& attributes,
                                ADS_SEARCH_HANDLE* handle) = 0;
  // S_OK on a row; S_ADS_NOMORE_ROWS past the last one.
  virtual HRESULT GetFirstRow(ADS_SEARCH_HANDLE handle) = 0;
  virtual HRESULT GetNextRow(ADS_SEARCH_HANDLE handle) = 0;
  // The next attribute name of the current row; S_ADS_NOMORE_COLUMNS after the last.
  virtual HRESULT GetNextColumnName(ADS_SEARCH_HANDLE handle, std::u16string* name) = 0;
  // E_ADS_COLUMN_NOT_SET when the row has no such attribute.
  virtual HRESULT GetColumn(ADS_SEARCH_HANDLE handle, const std::u16string& name, ADS_SEARCH_COLUMN* column) = 0;
  virtual HRESULT FreeColumn(ADS_SEARCH_COLUMN* column) = 0;
  virtual HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE handle) = 0;

 protected:
  ~IDirectorySearch() override = default;
};

// A DN-with-string value: a text and the DN it belongs to.
class IADsDNWithString : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7B3C1A20, 0x5E41, 0x4C8D, {0x9A, 0x12, 0x3F, 0x6B, 0x80, 0x21, 0xD4, 0x04}};
  // The string part, then the DN part. E_POINTER for a null pointer.
  virtual HRESULT get_StringValue(platform::com::Bstr* value) = 0;
  virtual HRESULT get_DNString(platform::com::Bstr* value) = 0;

 protected:
  ~IADsDNWithString() override = default;
};

// An enumeration of Variants (a container's children).
class IEnumVARIANT : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7B3C1A20, 0x5E41, 0x4C8D, {0x9A, 0x12, 0x3F, 0x6B, 0x80, 0x21, 0xD4, 0x03}};
  // Fills up to `count` next elements into `values`; *fetched (when not null) says how many.
  // S_OK when all `count` came, S_FALSE when fewer (the end), a failure when fetching the next
  // one failed (those before it stay filled).
  virtual HRESULT Next(ULONG count, platform::com::Variant* values, ULONG* fetched) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumVARIANT() override = default;
};

// A namespace ("GC:", "LDAP:") as a container of its servers.
class IADsContainer : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7B3C1A20, 0x5E41, 0x4C8D, {0x9A, 0x12, 0x3F, 0x6B, 0x80, 0x21, 0xD4, 0x02}};
  // A new enumerator of the children (one reference for the caller): VT_DISPATCH Variants
  // whose objects offer IDirectorySearch. A child is bound when it is fetched.
  virtual HRESULT get__NewEnum(IEnumVARIANT** enumerator) = 0;

 protected:
  ~IADsContainer() override = default;
};

// An object read by DN.
class IADs {
 public:
  virtual ~IADs() = default;
  // One value as a Variant (VT_BSTR for texts and DNs, VT_I4 integers, VT_I8 large integers,
  // VT_BOOL, VT_DATE, VT_DISPATCH of an IADsDNWithString object); several values as
  // VT_ARRAY|VT_VARIANT of those. E_ADS_PROPERTY_NOT_FOUND when the object has no value;
  // E_ADS_CANT_CONVERT_DATATYPE for binary values.
  virtual HRESULT Get(const std::u16string& name, platform::com::Variant* value) = 0;
  // Every value as VT_ARRAY|VT_VARIANT (one-dimensional, lower bound 0), also a single one.
  virtual HRESULT GetEx(const std::u16string& name, platform::com::Variant* value) = 0;
};

HRESULT ADsGetObject(const std::u16string& path, std::shared_ptr<IADs>& object);
HRESULT ADsGetObject(const std::u16string& path, std::shared_ptr<IDirectorySearch>& search);
// As ADsGetObject; `user` and `password` must be empty (the configured account binds).
HRESULT ADsOpenObject(const std::u16string& path, const std::u16string& user, const std::u16string& password,
                      DWORD flags, std::shared_ptr<IDirectorySearch>& search);
// A namespace, "GC:" or "LDAP:" exactly, as a container (one reference for the caller). Its
// children are the servers of platform.xml's <directory> element for it: <globalCatalog> for
// "GC:" (searched from the forest root, its base), <ldap> for "LDAP:" (from the default naming
// context); none when the element names no server. ERROR_BAD_CONFIGURATION (as an HRESULT)
// without a <directory> element; E_ADS_BAD_PATHNAME for another path.
HRESULT ADsOpenObject(const std::u16string& path, const std::u16string& user, const std::u16string& password,
                      DWORD flags, IADsContainer** container);
// The enumerator of a container's children (one reference for the caller; give it back with
// ADsFreeEnumerator). E_POINTER for a null container or out pointer.
HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** enumerator);
// The next `count` children, as IEnumVARIANT::Next. E_POINTER for a null enumerator or values.
HRESULT ADsEnumerateNext(IEnumVARIANT* enumerator, ULONG count, platform::com::Variant* values, ULONG* fetched);
// Releases the enumerator. E_POINTER for null.
HRESULT ADsFreeEnumerator(IEnumVARIANT* enumerator);

// The calling thread's last directory error: its Win32 code, the text (cut to fit
// `errorLength` characters with its NUL) and the provider's name ("LDAP Provider").
// E_INVALIDARG for null buffers or zero lengths.
HRESULT ADsGetLastError(DWORD* error, char16_t* errorBuffer, DWORD errorLength, char16_t* nameBuffer,
                        DWORD nameLength);

namespace platform::directory {

// "S-1-5-21-..." from a binary SID; false when the bytes are not one.
bool SidBytesToText(const std::vector<BYTE>& bytes, std::string& text);
// "{6F9619FF-8B86-D011-B42D-00C04FC964FF}" (registry form, 38 characters) from the 16 bytes of
// a GUID as the directory stores it; false for any other length.
bool GuidBytesToText(const std::vector<BYTE>& bytes, std::string& text);
// A DN-with-string value object (one reference for the caller), as Get and GetEx hand out.
HRESULT CreateDNWithString(const std::u16string& text, const std::u16string& dn, IADsDNWithString** object);
// A UTC instant as an OLE Automation date (days since 1899-12-30).
double UtcTimeToOleDate(const ADS_UTC_TIME& time);

}  // namespace platform::directory

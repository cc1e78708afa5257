// The directory's name translator (the "NameTranslate" class of the directory interfaces):
// given one name of a directory object in some format, it names the object in another. Over
// the LDAP layer of LdapConnection.h: Set looks the object up at once, Get formats what Set
// found.
//
//   IADsNameTranslate* translate = nullptr;
//   CreateNameTranslate(&translate);            // stands in for CoCreateInstance("NameTranslate")
//   translate->Init(ADS_NAME_INITTYPE_GC, u""); // the global catalog of platform.xml
//   translate->Set(ADS_NAME_TYPE_UNKNOWN, u"QUODECK\\alice");
//   Bstr dn; translate->Get(ADS_NAME_TYPE_1779, &dn);   // "CN=Alice Smith,CN=Users,DC=..."
//   translate->Release();
//
// Formats taken by Set: ADS_NAME_TYPE_1779 (a DN: the object must exist),
// ADS_NAME_TYPE_NT4 ("DOMAIN\account": the account is looked up by sAMAccountName; the domain
// part is not compared, the directory being one domain), ADS_NAME_TYPE_USER_PRINCIPAL_NAME,
// and ADS_NAME_TYPE_UNKNOWN, which reads a name holding "\" as NT4, one holding "=" as a DN and
// one holding "@" as a user principal name. Values go into filters RFC 4515-escaped. Get gives
// ADS_NAME_TYPE_1779 only.
//
// Failures are HRESULTs: E_INVALIDARG for an unsupported format or an empty name; the
// translator's own errors HRESULT_FROM_WIN32(ERROR_DS_NAME_ERROR_NOT_FOUND) when no object has
// the name and ..._NOT_UNIQUE when several have it; E_UNEXPECTED for Set or Get before Init
// (Get before a successful Set too); the LDAP layer's errors for a directory that cannot be
// asked. One object is used by one thread at a time.
#pragma once

#include <string>

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

enum ADS_NAME_INITTYPE_ENUM : long {
  ADS_NAME_INITTYPE_DOMAIN = 1,
  ADS_NAME_INITTYPE_SERVER = 2,
  ADS_NAME_INITTYPE_GC = 3,
};

enum ADS_NAME_TYPE_ENUM : long {
  ADS_NAME_TYPE_1779 = 1,
  ADS_NAME_TYPE_NT4 = 3,
  ADS_NAME_TYPE_UNKNOWN = 8,
  ADS_NAME_TYPE_USER_PRINCIPAL_NAME = 9,
};

class IADsNameTranslate : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7B3C1A20, 0x5E41, 0x4C8D, {0x9A, 0x12, 0x3F, 0x6B, 0x80, 0x21, 0xD4, 0x05}};

  // Which server answers: ADS_NAME_INITTYPE_GC the global catalog, DOMAIN and SERVER the LDAP
  // server of platform.xml (`server` must be empty: the servers are those of platform.xml).
  // Binds at once; the LDAP layer's error when it cannot.
  virtual HRESULT Init(long initType, const std::u16string& server) = 0;
  // Looks the object up by `name` in `format`.
  virtual HRESULT Set(long format, const std::u16string& name) = 0;
  // The object Set found, in `format`. E_POINTER for a null `name`.
  virtual HRESULT Get(long format, platform::com::Bstr* name) = 0;

 protected:
  ~IADsNameTranslate() override = default;
};

// A new translator (one reference for the caller). E_POINTER for a null `translate`.
HRESULT CreateNameTranslate(IADsNameTranslate** translate);

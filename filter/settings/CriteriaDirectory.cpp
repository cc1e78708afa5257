// The directory side of the criteria evaluation: the thread's user, the user's organisational
// unit and the base DN of its address-list queries, through the name translator.
#include <string>

#include "common/CSecurityAccess.h"
#include "common/Log.h"
#include "filter/settings/CHandleCriteriaSettings.h"
#include "platform/directory/Adsi.h"
#include "platform/directory/NameTranslate.h"
#include "platform/security/Security.h"
#include "platform/security/Token.h"
#include "platform/win32/LastError.h"

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;

namespace {

// The failure texts of one caller of TranslateToDn, each with the user and the result.
struct TranslateTexts {
  const char* create;
  const char* init;
  const char* set;
  const char* get;
};

// Reports a failed step with an error event and a trace of the same text.
HRESULT Fail(HRESULT hr, const char* format, const std::string& user) {
  tervalis::ReportCriteriaErrorEvent(static_cast<DWORD>(hr), EVENTLOG_ERROR_TYPE, format, user.c_str(),
                                     static_cast<unsigned>(hr));
  LogPrintError(static_cast<DWORD>(hr), format, user.c_str(), static_cast<unsigned>(hr));
  return hr;
}

// The user's DN from the global catalog's name translator.
HRESULT TranslateToDn(const std::string& user, std::string& dn, const TranslateTexts& texts) {
  ComPtr<IADsNameTranslate> translate;
  HRESULT hr = CreateNameTranslate(translate.Put());
  if (FAILED(hr)) return Fail(hr, texts.create, user);
  hr = translate->Init(ADS_NAME_INITTYPE_GC, u"");
  if (FAILED(hr)) return Fail(hr, texts.init, user);
  hr = translate->Set(ADS_NAME_TYPE_UNKNOWN, Utf8ToUtf16(user));
  if (FAILED(hr)) return Fail(hr, texts.set, user);
  Bstr name;
  hr = translate->Get(ADS_NAME_TYPE_1779, &name);
  if (FAILED(hr)) return Fail(hr, texts.get, user);
  if (!name) return E_FAIL;
  dn = Utf16ToUtf8(*name);
  return hr;
}

// A DN as the path of a directory object: "/" would begin a server name there, so it is
// written as its RFC 4514 hexadecimal escape.
std::string DnForPath(const std::string& dn) {
  std::string path;
  for (char c : dn) {
    if (c == '/') path += "\\2f";
    else path += c;
  }
  return path;
}

}  // namespace

DWORD CHandleCriteriaSettings::GetThreadUser(std::string& text) {
  try {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, TRUE, &token)) {
      const DWORD error = GetLastError();
      LogPrint("GetThreadUser can not read User & Domain error %d", static_cast<int>(error));
      return error;
    }
    std::string user, domain, sid;
    CSecurityAccess access;
    const DWORD error = access.GetTokenUserAndClose(user, domain, sid, token);
    if (error != 0 || user.empty()) {
      LogPrint("GetThreadUser can not read User & Domain error %d", static_cast<int>(error));
      return error != 0 ? error : ERROR_NO_TOKEN;
    }
    text = domain.empty() ? user : domain + "\\" + user;
    return 0;
  } catch (...) {
    LogPrint("GetThreadUser unexpected error");
    return static_cast<DWORD>(E_UNEXPECTED);
  }
}

HRESULT CHandleCriteriaSettings::GetOU(const std::string& user, std::string& ou) {
  static const TranslateTexts texts{"GetOU failed to create CLSID_NameTranslater %s HR= 0x%x",
                                    "GetOU failed to initialize for %s HR= 0x%x",
                                    "GetOU failed to set ADS_NAME_TYPE_UNKNOWN for %s HR= 0x%x",
                                    "GetOU failed to get ADS_NAME_TYPE_1779 for %s HR= 0x%x"};
  std::string dn;
  const HRESULT hr = TranslateToDn(user, dn, texts);
  if (FAILED(hr)) return hr;
  const ci_string search = to_ci_string(dn);
  const ci_string::size_type at = search.find(",OU=");
  if (at == ci_string::npos) {
    LogPrint("GetOU didn't find any OU %s", dn.c_str());
    ou = dn;
    return E_INVALIDARG;
  }
  ou = dn.substr(at + 1);
  return hr;
}

HRESULT CHandleCriteriaSettings::GetDN(const std::string& user, std::string& dn) {
  static const TranslateTexts texts{"GetDN failed to create CLSID_NameTranslater %s HR= 0x%x",
                                    "GetDN failed to initialize for %s HR= 0x%x",
                                    "GetDN failed to set ADS_NAME_TYPE_UNKNOWN for %s HR= 0x%x",
                                    "GetDN failed to get ADS_NAME_TYPE_1779 for %s HR= 0x%x"};
  std::string userDn;
  HRESULT hr = TranslateToDn(user, userDn, texts);
  if (FAILED(hr)) return hr;
  const std::string path = "GC://" + DnForPath(userDn);
  std::shared_ptr<IADs> object;
  hr = ADsGetObject(Utf8ToUtf16(path), object);
  if (FAILED(hr)) {
    tervalis::ReportCriteriaErrorEvent(static_cast<DWORD>(hr), EVENTLOG_ERROR_TYPE,
                                       "GetDN failed to ADsGetObject for %s Query %s, HR= 0x%x", user.c_str(),
                                       path.c_str(), static_cast<unsigned>(hr));
    LogPrintError(static_cast<DWORD>(hr), "GetDN failed to ADsGetObject for %s Query %s, HR= 0x%x", user.c_str(),
                  path.c_str(), static_cast<unsigned>(hr));
    return S_OK;
  }
  Variant value;
  hr = object->Get(u"msExchQueryBaseDN", &value);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "GetDN failed to get msExchQueryBaseDN for %s Query %s, HR= 0x%x",
                  user.c_str(), path.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  // One value comes as a text, several as an array: the first one counts.
  if (value.vt() == VT_BSTR) {
    dn += value.AsUtf8();
  } else if (value.vt() == (VT_ARRAY | VT_VARIANT) && value.AsArray() && value.AsArray()->ElementCount() > 0) {
    LONG lower = 0;
    Variant first;
    if (SUCCEEDED(value.AsArray()->GetLBound(1, lower)) && SUCCEEDED(value.AsArray()->GetElement({lower}, first)) &&
        first.vt() == VT_BSTR)
      dn += first.AsUtf8();
  }
  return S_OK;
}

#include "directory/COWAADConfig.h"

#include "common/CThreadTokenGuard.h"
#include "common/Log.h"
#include "platform/directory/FilterEscape.h"

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;

namespace {

std::string ErrorText(HRESULT hr) { return Utf16ToUtf8(GetADsErrorText(hr)); }

struct SearchSpec {
  const char* name;         // log prefix
  const char16_t* filter;
  std::vector<std::u16string> columns;
  const char16_t* taken;
};

// The shared body of GetExchangeOrganizationCN and GetOWAWebSiteCN: the last value of the
// taken column over every row of a subtree search below `base`.
HRESULT SearchLast(IADs* root, const std::u16string& base, const SearchSpec& spec, std::u16string& out) {
  if (!root) return S_OK;
  const std::u16string path = u"LDAP://" + base;
  const std::string path8 = Utf16ToUtf8(path);
  std::shared_ptr<IDirectorySearch> search;
  HRESULT hr = ADsGetObject(path, search);
  if (FAILED(hr) || !search) {
    LogPrintError(static_cast<DWORD>(hr), "%s Get ADObject IID_IDirectorySearch configurationContext failed %s, HR=0x%x %s",
                  spec.name, path8.c_str(), static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return FAILED(hr) ? hr : E_FAIL;
  }
  ADS_SEARCHPREF_INFO pref;
  pref.dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
  pref.value = ADS_SCOPE_SUBTREE;
  hr = search->SetSearchPreference(&pref, 1);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "%s SetSearchPreference failed %s, HR=0x%x %s", spec.name, path8.c_str(),
                  static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return hr;
  }
  ADS_SEARCH_HANDLE handle = nullptr;
  hr = search->ExecuteSearch(spec.filter, spec.columns, &handle);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "%s ExecuteSearch failed %s, HR=0x%x %s", spec.name, path8.c_str(),
                  static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return hr;
  }
  if (!handle) {
    LogPrint("%s ExecuteSearch goty an empty handle", spec.name);
    return E_INVALIDARG;
  }
  LogPrint("%s ExecuteSearch got a handle", spec.name);
  bool found = false;
  while (true) {
    hr = search->GetNextRow(handle);
    if (FAILED(hr) || hr == S_ADS_NOMORE_ROWS) break;
    for (const std::u16string& name : spec.columns) {
      ADS_SEARCH_COLUMN column;
      hr = search->GetColumn(handle, name, &column);
      if (FAILED(hr)) {
        LogPrintError(static_cast<DWORD>(hr), "%s failed to get hr:0x%x %s", spec.name, static_cast<unsigned>(hr),
                      ErrorText(hr).c_str());
        continue;
      }
      LogPrint("%s ExecuteSearch got a handle", spec.name);
      if (name == spec.taken && column.dwNumValues > 0) {
        out = column.pADsValues[0].text;
        found = true;
        LogPrint("%s ExecuteSearch got a %s", spec.name, Utf16ToUtf8(out).c_str());
      }
      search->FreeColumn(&column);
    }
  }
  search->CloseSearchHandle(handle);
  if (FAILED(hr)) return found ? S_OK : hr;
  return S_OK;
}

bool IsNotFound(HRESULT hr) { return hr == E_ADS_PROPERTY_NOT_FOUND || hr == HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT); }

}  // namespace

HRESULT GetExchangeOrganizationCN(IADs* root, const std::u16string& configurationNamingContext,
                                  std::u16string& organization) {
  return SearchLast(root, configurationNamingContext,
                    {"GetExchangeOrganizationCN", u"(objectCategory=msExchOrganizationContainer)",
                     {u"cn", u"distinguishedName"}, u"cn"},
                    organization);
}

HRESULT GetOWAWebSiteCN(IADs* root, const std::u16string& searchBase, std::u16string& path) {
  return SearchLast(root, searchBase,
                    {"GetOWAWebSiteCN", u"(&(objectClass=msExchOWAVirtualDirectory)(cn=owa*))", {u"distinguishedName"},
                     u"distinguishedName"},
                    path);
}

std::u16string BuildOWASearchBase(const std::u16string& serverName, const std::u16string& organization,
                                  const std::u16string& configurationNamingContext) {
  auto value = [](const std::u16string& name) {
    return Utf8ToUtf16(platform::directory::EscapeDnValue(Utf16ToUtf8(name)));
  };
  return u"CN=HTTP,CN=Protocols,CN=" + value(serverName) +
         u",CN=Servers,CN=Exchange Administrative Group (FYDIBOHF23SPDLT),CN=Administrative Groups,CN=" +
         value(organization) + u",CN=Microsoft Exchange,CN=Services," + configurationNamingContext;
}

std::u16string GetADsErrorText(HRESULT hr) {
  if (HRESULT_FACILITY(hr) != FACILITY_WIN32) return std::u16string();
  DWORD error = 0;
  char16_t text[260];
  char16_t provider[260];
  if (FAILED(ADsGetLastError(&error, text, 260, provider, 260))) return std::u16string();
  return std::u16string(text) + u" " + provider;
}

void COWAADConfig::InitProperties() {
  auto add = [this](ADProp* prop) { m_listProps.push_back(ADPropHandle(prop)); };
  add(new TReadADProp<int>(&m_nUserContextTimeOut, "msExchOWAUserContextTimeOut"));
  add(new TReadADProp<int>(&m_nVersion, "msExchOWAVersion"));
  add(new TReadADProp<int>(&m_nVirtualDirectoryType, "msExchOWAVirtualDirectoryType"));
  add(new TReadADProp<int>(&m_nUseISO99519, "msExchOWAUseISO99519"));
  add(new TReadADProp<int>(&m_nUseGB18030, "msExchOWAUseGB18030"));
  add(new TReadADProp<int>(&m_nTranscodingFlag, "msExchOWATranscodingFlag"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecTranscodingMimesTypes, "msExchOWATranscodingMimesTypes"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecTranscodingFileTypes, "msExchOWATranscodingFileTypes"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecRemoteDocumentsInternalDomainSuffixList,
                                              "msExchOWARemoteDocumentsInternalDomainSuffixList"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecRemoteDocumentsBlockedServers,
                                              "msExchOWARemoteDocumentsBlockedServers"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecRemoteDocumentsAllowedServers,
                                              "msExchOWARemoteDocumentsAllowedServers"));
  add(new TReadADProp<int>(&m_nRemoteDocumentsActionForUnknownServers,
                           "msExchOWARemoteDocumentsActionForUnknownServers"));
  add(new TReadADProp<int>(&m_nRedirectToOptimalOWAServer, "msExchOWARedirectToOptimalOWAServer"));
  add(new TReadADProp<int>(&m_nOutputCharSet, "msExchOWAOutputCharSet"));
  add(new TReadADProp<int>(&m_nNotificationInterval, "msExchOWANotificationInterval"));
  add(new TReadADProp<ci_string>(&m_strMaxTranscodableDocumentSize, "msExchOWAMaxTranscodableDocumentSize"));
  add(new TReadADProp<int>(&m_nLogonFormat, "msExchOWALogonFormat"));
  add(new TReadADProp<int>(&m_nLogonAndErrorLanguage, "msExchOWALogonAndErrorLanguage"));
  add(new TReadADProp<int>(&m_nGZipLevel, "msExchOWAGZipLevel"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecForceSaveMimeTypes, "msExchOWAForceSaveMimeTypes"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecForceSaveFileTypes, "msExchOWAForceSaveFileTypes"));
  add(new TReadADProp<int>(&m_nFilterWebBeacons, "msExchOWAFilterWebBeacons"));
  add(new TReadADProp<int>(&m_nFileAccessControlOnPublicComputers, "msExchOWAFileAccessControlOnPublicComputers"));
  add(new TReadADProp<int>(&m_nFileAccessControlOnPrivateComputers, "msExchOWAFileAccessControlOnPrivateComputers"));
  add(new TReadADProp<int>(&m_nExchangeProxyDestination, "msExchOWAExchangeProxyDestination"));
  add(new TReadADProp<std::string>(&m_strDefaultTheme, "msExchOWADefaultTheme"));
  add(new TReadADProp<int>(&m_nDefaultClientLanguage, "msExchOWADefaultClientLanguage"));
  add(new TReadADProp<int>(&m_nAuthCleanUpLevel, "msExchOWAAuthCleanUpLevel"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecBlockedMIMETypes, "msExchOWABlockedMIMETypes"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecAllowedMimeTypes, "msExchOWAAllowedMimeTypes"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecBlockedFileTypes, "msExchOWABlockedFileTypes"));
  add(new TReadADProp<std::vector<ci_string>>(&m_vecAllowedFileTypes, "msExchOWAAllowedFileTypes"));
  add(new TReadADProp<int>(&m_nActionForUnknownFileAndMIMETypes, "msExchOWAActionForUnknownFileAndMIMETypes"));
  add(new TReadADProp<int>(&m_nMailboxFolderSet, "msExchMailboxFolderSet"));
  add(new TReadADProp<int>(&m_nInternalAuthenticationMethods, "msExchInternalAuthenticationMethods"));
  add(new TReadADProp<ci_string>(&m_strInternalHostName, "msExchInternalHostName"));
  add(new TReadADProp<ci_string>(&m_strExternalHostName, "msExchExternalHostName"));
}

HRESULT COWAADConfig::ReadProperties(const std::string& /*fqdn*/) {
  CThreadTokenGuard guard;  // read as the process identity; the token goes back at scope end

  std::shared_ptr<IADs> root;
  HRESULT hr = ADsGetObject(u"LDAP://rootDSE", root);
  if (FAILED(hr) || !root) {
    LogPrintError(static_cast<DWORD>(hr), "[COWAADConfig::ReadProperties] Could not get rootDSE 0x%x %s",
                  static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return FAILED(hr) ? hr : E_FAIL;
  }

  Variant value;
  hr = root->Get(u"configurationNamingContext", &value);
  if (FAILED(hr) || value.vt() != VT_BSTR || !value.AsBstr() || value.AsBstr()->empty()) {
    LogPrintError(static_cast<DWORD>(hr),
                  "[COWAADConfig::ReadProperties] Could not get configurationNamingContext property on rootDSE 0x%x %s",
                  static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return hr;
  }
  const std::u16string configurationNc = *value.AsBstr();

  std::u16string organization;
  hr = GetExchangeOrganizationCN(root.get(), configurationNc, organization);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "[COWAADConfig::ReadProperties] GetExchangeOrganizationCN failed 0x%x %s %s",
                  static_cast<unsigned>(hr), "", ErrorText(hr).c_str());
    return hr;
  }
  LogPrint("[COWAADConfig::ReadProperties] GetExchangeOrganizationCN succeeded.  CN is <%s>",
           Utf16ToUtf8(organization).c_str());
  if (organization.empty()) {
    // No organisation: there is no virtual directory to read; the record keeps its start values.
    LogPrint("[COWAADConfig::ReadProperties] no Exchange organisation under <%s>", Utf16ToUtf8(configurationNc).c_str());
    return S_OK;
  }

  const std::u16string base = BuildOWASearchBase(m_strServerName, organization, configurationNc);
  std::u16string owaPath;
  hr = GetOWAWebSiteCN(root.get(), base, owaPath);
  if (hr == HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT)) {
    LogPrint("[COWAADConfig::ReadProperties] no HTTP protocol container <%s>", Utf16ToUtf8(base).c_str());
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  LogPrint("[COWAADConfig::ReadProperties] GetOWAWebSiteCN succeeded.  OWA Path is <%s>", Utf16ToUtf8(owaPath).c_str());
  if (owaPath.empty()) return S_OK;

  root.reset();
  std::shared_ptr<IADs> site;
  const std::u16string sitePath = u"LDAP://" + owaPath;
  hr = ADsGetObject(sitePath, site);
  if (FAILED(hr) || !site) {
    LogPrint("[COWAADConfig::ReadProperties] Unable to open OWA Web Site object <%s>", Utf16ToUtf8(sitePath).c_str());
    LogPrintError(static_cast<DWORD>(hr), "[COWAADConfig::ReadProperties] Unable to open OWA Web Site object 0x%x %s %s",
                  static_cast<unsigned>(hr), Utf16ToUtf8(sitePath).c_str(), ErrorText(hr).c_str());
    return FAILED(hr) ? hr : E_FAIL;
  }

  HRESULT firstFailure = S_OK;
  hr = S_OK;
  for (ADPropHandle& prop : m_listProps) {
    if (!prop) continue;
    const std::u16string name = platform::com::Utf8ToUtf16(prop->Name());
    Variant v;
    hr = prop->GetKind() == ADProp::kList ? site->GetEx(name, &v) : site->Get(name, &v);
    if (SUCCEEDED(hr)) {
      hr = prop->ReadValue(&v);
      if (FAILED(hr)) LogPrint("Read content from OWA prop failed %s %s", prop->Name().c_str(), ErrorText(hr).c_str());
    } else if (IsNotFound(hr)) {
      LogPrint(" Read OWAProperty %s not found %s", prop->Name().c_str(), "");
      hr = S_OK;
    } else {
      LogPrint(" Read OWAProperty failed %s %s", prop->Name().c_str(), ErrorText(hr).c_str());
    }
    if (FAILED(hr) && SUCCEEDED(firstFailure)) firstFailure = hr;
  }
  return FAILED(firstFailure) ? firstFailure : hr;
}

// The configuration of this server's OWA virtual directory as Exchange keeps it in the
// configuration partition of the directory: remote-document server lists, file and MIME type
// lists, languages, time-outs and host names. The extension's settings singleton holds one
// record, registers its bindings once (InitProperties) and fills it (ReadProperties, as the
// process identity); a read after a failed one fills a fresh record and the singleton takes
// its values (OWAADConfigValues) only when it succeeded.
//
// A failed read (other than an attribute, or the whole virtual directory, not being there) is
// returned as a failure, even when later attributes read well: a caller that trusts a
// half-read record (the file-share server check) must be able to refuse instead.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "directory/ADProp.h"
#include "platform/directory/Adsi.h"
#include "platform/text/ci_string.h"

// The values of the configuration, apart from the bindings that fill them: what a reader
// uses, and what a fresh read hands over whole (assigning this part copies no binding).
struct OWAADConfigValues {
  int m_nVirtualDirectoryType = 0;
  int m_nVersion = 0;
  int m_nUserContextTimeOut = 0;
  int m_nUseISO99519 = 0;
  int m_nUseGB18030 = 0;
  std::vector<ci_string> m_vecTranscodingMimesTypes;
  int m_nTranscodingFlag = 0;
  std::vector<ci_string> m_vecTranscodingFileTypes;
  std::vector<ci_string> m_vecRemoteDocumentsInternalDomainSuffixList;
  std::vector<ci_string> m_vecRemoteDocumentsBlockedServers;
  std::vector<ci_string> m_vecRemoteDocumentsAllowedServers;
  int m_nRemoteDocumentsActionForUnknownServers = -1;  // -1: block a server in neither list
  int m_nRedirectToOptimalOWAServer = 0;
  int m_nOutputCharSet = 0;
  int m_nNotificationInterval = 0;
  ci_string m_strMaxTranscodableDocumentSize;
  int m_nLogonFormat = 0;
  int m_nLogonAndErrorLanguage = -1;
  int m_nGZipLevel = 0;
  std::vector<ci_string> m_vecForceSaveMimeTypes;
  std::vector<ci_string> m_vecForceSaveFileTypes;
  int m_nFilterWebBeacons = 0;
  int m_nFileAccessControlOnPublicComputers = 0;
  int m_nFileAccessControlOnPrivateComputers = 0;
  int m_nExchangeProxyDestination = 0;
  std::string m_strDefaultTheme;
  int m_nDefaultClientLanguage = -1;
  int m_nAuthCleanUpLevel = 0;
  std::vector<ci_string> m_vecBlockedMIMETypes;
  std::vector<ci_string> m_vecAllowedMimeTypes;
  std::vector<ci_string> m_vecBlockedFileTypes;
  std::vector<ci_string> m_vecAllowedFileTypes;
  int m_nActionForUnknownFileAndMIMETypes = -1;
  int m_nMailboxFolderSet = -1;
  int m_nInternalAuthenticationMethods = 0;
  ci_string m_strInternalHostName;
  ci_string m_strExternalHostName;
};

class COWAADConfig : public OWAADConfigValues {
 public:
  COWAADConfig() = default;
  virtual ~COWAADConfig() = default;

  // Creates the 37 bindings, each bound to its field, in read order. Call once per record.
  void InitProperties();
  // Fills the fields from the directory: rootDSE, the Exchange organisation, then the last
  // owa* virtual directory under this server's HTTP protocol container (m_strServerName must
  // be set). `fqdn` does not change the path. S_OK when the organisation or the virtual
  // directory is not there (the fields keep their start values).
  HRESULT ReadProperties(const std::string& fqdn);

  std::u16string m_strServerName;  // this Exchange server's CN

  // Bound to this record's own fields: a copy of the record would fill the original's.
  std::list<ADPropHandle> m_listProps;
};

// The CN of the Exchange organisation container under the configuration naming context (the
// last one found). Without a root object: S_OK and nothing found.
HRESULT GetExchangeOrganizationCN(IADs* root, const std::u16string& configurationNamingContext,
                                  std::u16string& organization);
// The search base of a server's HTTP protocol container: "CN=HTTP,CN=Protocols,CN=" server
// ",CN=Servers,CN=Exchange Administrative Group (FYDIBOHF23SPDLT),CN=Administrative Groups,CN="
// organization ",CN=Microsoft Exchange,CN=Services," configuration naming context. The server
// and organisation names are single values, escaped as RFC 4514 asks, so whatever they hold
// (",", "+", "=", a leading "#" ...) they stay one RDN each; the naming context is a DN
// already and is joined as it is.
std::u16string BuildOWASearchBase(const std::u16string& serverName, const std::u16string& organization,
                                  const std::u16string& configurationNamingContext);
// The distinguished name of the last owa* virtual directory under `searchBase`.
HRESULT GetOWAWebSiteCN(IADs* root, const std::u16string& searchBase, std::u16string& path);
// The directory's text of a failure: for a Win32-facility HRESULT the thread's last directory
// error text, one blank and the provider's name; otherwise empty.
std::u16string GetADsErrorText(HRESULT hr);

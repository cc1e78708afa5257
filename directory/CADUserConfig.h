// Reads single attributes of one user from the directory through the global catalog. The user
// is chosen by one LDAP filter term (SetUserFilter); each attribute asked for is searched once
// and then kept in the object for the rest of its life (a failed read is not kept, so asking
// again searches again). A search that ran and found nothing (no such user, or the user lacks
// the attribute) is also kept for the whole process for a minute (NotFoundCache.h): the same
// lookup in that time fails alike without searching. Callers make one object per lookup, on the
// stack; one thread uses it at a time. Searches run as the process identity: the caller's
// impersonation is left for the search and put back afterwards, also when the search ends by an
// exception.
//
// A lookup must select exactly one entry: a filter matching several users fails, except that
// a SID lookup (types 6 and 7) that matches a user by its own SID and others by their master
// account SID keeps the one whose own SID matches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory/ADProp.h"
#include "directory/NotFoundCache.h"
#include "platform/directory/Adsi.h"
#include "platform/win32/Types.h"

class CADUserConfig {
 public:
  // The longest filter ("(&" base filter, user filter ")") a search is run with; a longer one is
  // refused rather than cut, since a cut filter selects other entries.
  static constexpr std::size_t kMaxFilterLength = 518;

  CADUserConfig();
  virtual ~CADUserConfig();

  // Replaces the user filter by the term of `type` around `value`, the value RFC 4515-escaped:
  //   1 (userPrincipalName=v)   2 (name=v)   3 (proxyAddresses=SMTP:v)   4 (legacyExchangeDN=v)
  //   5 (proxyAddresses=x500:v) 6 (ObjectSID=v)   7 (|(ObjectSID=v)(msExchMasterAccountSid=v))
  //   any other (sAMAccountName=v)
  // For 6 and 7 a value that parses as a SID text is sent in its escaped binary form.
  void SetUserFilter(const std::string& value, DWORD type);

  // The attribute's value as UTF-8 text: from the object's map when read before (names compare
  // byte-wise), else searched. On failure `text` is left as it was. A not-found answer (see
  // FindUsers) is remembered in m_notFoundCache under the namespace, the configured
  // servers and bind account, the whole filter, the attribute and the configuration type; while
  // it lasts the same lookup returns the same HRESULT (E_FAIL) without a search, and traces the
  // failure line a search's failure traces, marked as coming from that cache. Every other
  // failure is returned as it is and not remembered.
  HRESULT GetProperty(const std::string& name, std::string& text);

  // Searches one attribute into a new TADProp put into `handle`. `configType` only names the
  // log lines.
  HRESULT ReadProperties(const std::string& name, ADPropHandle& handle, int configType);

  // Runs "(&" base filter, user filter ")" below `search` with the one attribute as the column
  // and gathers the values of the selected entry into `value`, each after a ";" when `value`
  // already holds something. A not-found answer is E_FAIL after a search in which every step
  // succeeded and that selected no entry, or one entry without the attribute; the object notes
  // it for GetProperty (E_FAIL also stands for a filter selecting several entries, which is no
  // not-found answer).
  HRESULT FindUsers(IDirectorySearch* search, const std::u16string& userFilter, const std::u16string& attribute,
                    std::u16string& value);

  int m_nConfigType = 0;           // setting 84; in the failure lines and the not-found key only
  std::string m_strUserFilter;     // one filter term selecting the user
  std::map<std::string, ADPropHandle> m_mapProps;
  std::u16string m_strBaseFilter;  // "(objectClass=user)(objectCategory=person)"
  std::u16string m_strProvider;    // "GC"
  // Where not-found answers are kept and looked for: the process's cache (a test gives its own,
  // with a clock of its own). Never null.
  quodeck::directory::NotFoundCache* m_notFoundCache = &quodeck::directory::NotFoundCache::Process();

 private:
  // The not-found cache's key of a lookup of `name` with the current filter, provider and
  // configuration type; false when the directory configuration cannot be read (nothing is kept).
  bool NotFoundKey(const std::string& name, quodeck::directory::NotFoundCache::Key& key) const;

  // Binary SID the filter looks for (types 6 and 7 of SetUserFilter); empty otherwise.
  std::vector<std::uint8_t> m_ownSid;
  bool m_notFound = false;  // the last FindUsers gave a not-found answer
};

// Opens the search interface for `path`: "GC:" or "LDAP:" give the single child of the
// namespace (S_FALSE and no interface when it has none); any other path is opened directly.
HRESULT GetDirectorySearch(std::shared_ptr<IDirectorySearch>& search, const std::u16string& path);

// The text the standard date-to-text conversion of a VARIANT gives for an OLE date, as the
// system's locale writes it ("1/1/2024 12:30:00 PM"; the date alone at midnight). Empty for a
// date out of range.
std::string OleDateToText(double date);

/*
 * Looks up single attributes of a directory user and returns them as UTF-8 text. SetUserFilter
 * chooses the user and comes before GetProperty, which answers from bindings already read, then
 * from remembered empty searches, and only then through ReadProperties. That method gets a search
 * object from GetDirectorySearch and lets FindUsers run the query, select one entry and join its
 * values with semicolons. m_ownSid, set with the filter, steers the choice between several
 * entries, and m_notFound tells GetProperty whether a failure was a real empty answer.
 */
#include "directory/CADUserConfig.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "common/CThreadTokenGuard.h"
#include "common/Log.h"
#include "directory/NotFoundCache.h"
#include "platform/directory/DirectoryConfig.h"
#include "platform/directory/FilterEscape.h"
#include "platform/security/Sid.h"

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

namespace {

// Folds only A to Z, which is enough for the ASCII attribute names it is given here; other
// characters must match exactly.
bool EqualsIgnoreCase(const std::u16string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char16_t x = a[i];
    char16_t y = static_cast<unsigned char>(b[i]);
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  // Both texts must end together, otherwise a mere prefix would count as equal.
  return i == a.size() && b[i] == '\0';
}

// A file time (100 ns since 1601 UTC) as local time, as an OLE date text; empty when out of range.
std::string FileTimeToLocalText(LONGLONG fileTime) {
  if (fileTime < 0) return std::string();
  // A file time of 116444736000000000 gives 0 here, the start of 1970 in UTC.
  const long long seconds = fileTime / 10000000LL - 11644473600LL;
  const time_t t = static_cast<time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::string();
  if (local.tm_year + 1900 > 9999) return std::string();
  // timegm reads the local clock fields as if they were UTC, so the resulting date carries local
  // wall-clock time: local noon on 2 January 1970 becomes 1.5 + 25569 = 25570.5. It works on a
  // copy because timegm may rewrite its argument.
  std::tm asUtc = local;
  const double date = static_cast<double>(timegm(&asUtc)) / 86400.0 + 25569.0 +
                      static_cast<double>(fileTime % 10000000LL) / 1e7 / 86400.0;
  return OleDateToText(date);
}

// One value of a column as the lookup writes it; false when it adds nothing.
bool ValueText(const ADS_SEARCH_COLUMN& column, const ADSVALUE& v, std::string& out) {
  const std::u16string& name = column.pszAttrName;
  // The column's type decides which member of the value is read. A false return means the value is
  // left out of the result, although FindUsers still counts its column.
  switch (column.dwADsType) {
    case ADSTYPE_DN_STRING:
    case ADSTYPE_CASE_EXACT_STRING:
    case ADSTYPE_CASE_IGNORE_STRING:
    case ADSTYPE_PRINTABLE_STRING:
    case ADSTYPE_NUMERIC_STRING:
      out = Utf16ToUtf8(v.text);
      return true;
    case ADSTYPE_BOOLEAN:
      out = v.boolean ? "TRUE" : "FALSE";
      return true;
    case ADSTYPE_INTEGER:
      out = std::to_string(static_cast<std::int32_t>(v.integer));
      return true;
    case ADSTYPE_OCTET_STRING:
      // Raw bytes have a text form only for the SID and the GUID attributes named here; octet
      // strings of other names add nothing.
      if (EqualsIgnoreCase(name, "objectSID")) return platform::directory::SidBytesToText(v.octets, out);
      if (EqualsIgnoreCase(name, "objectGUID") || EqualsIgnoreCase(name, "msExchMailboxGUID") ||
          EqualsIgnoreCase(name, "msExchArchiveGUID"))
        return platform::directory::GuidBytesToText(v.octets, out);
      return false;
    case ADSTYPE_UTC_TIME:
      out = OleDateToText(platform::directory::UtcTimeToOleDate(v.utcTime));
      return !out.empty();
    case ADSTYPE_LARGE_INTEGER: {
      // Zero is treated as no value, so an unset time does not show up as a date in 1601.
      if (v.largeInteger == 0) return false;
      const std::int32_t high = static_cast<std::int32_t>(static_cast<std::uint64_t>(v.largeInteger) >> 32);
      const std::int32_t low = static_cast<std::int32_t>(static_cast<std::uint64_t>(v.largeInteger) & 0xFFFFFFFFu);
      static const char16_t* const timeNames[] = {u"badPasswordTime", u"accountExpires", u"lastLogon",
                                                  u"lastLogoff",      u"lockoutTime",    u"pwdLastSet"};
      bool isTime = false;
      // This comparison is case-sensitive, unlike the one for octet strings. A large integer under
      // a name not in the list is logged and adds nothing.
      for (const char16_t* n : timeNames) isTime = isTime || name == n;
      if (!isTime) {
        LogPrint(" FIndUser high: %d low: %d\r\n", high, low);
        return false;
      }
      // Only the low half is tested. The largest 64-bit value, 0x7FFFFFFFFFFFFFFF, has all its low
      // bits set and so becomes this text and not a date.
      if (static_cast<std::uint32_t>(low) == 0xFFFFFFFFu) {
        out = "  Never Expires";
        return true;
      }
      out = FileTimeToLocalText(v.largeInteger);
      return !out.empty();
    }
    case ADSTYPE_NT_SECURITY_DESCRIPTOR:
      return false;
    default:
      LogPrint("Unknown type %d.\n", static_cast<int>(column.dwADsType));
      return false;
  }
}

}  // namespace

// Splits the date into a day number and a second of the day and prints them month first on a
// 12-hour clock. Day 25569 is 1 January 1970, so 25569.5 gives "1/1/1970 12:00:00 PM". An empty
// text means the date is out of range, which ValueText takes as no value.
std::string OleDateToText(double date) {
  // OLE dates run from year 100 to 9999; the fraction is the time of day whatever the sign.
  if (!(date > -657435.0 && date < 2958466.0)) return std::string();
  double days = std::floor(date);
  double fraction = std::fabs(date - days);
  // Negative dates need truncation toward zero: -1.25 is day -1 plus 0.25, that is 6:00:00 AM on
  // 12/29/1899, where floor would give day -2 and 0.75.
  if (date < 0) {
    days = std::ceil(date);
    fraction = std::fabs(date - days);
  }
  // Rounding can reach a full day: 2.999999 gives 86399.91, which rounds to 86400 and is carried
  // over as day 3, second 0.
  long long seconds = std::llround(fraction * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    days += date < 0 ? -1 : 1;
  }
  const time_t t = static_cast<time_t>((days - 25569.0) * 86400.0);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::string();
  char buffer[64];
  const int hour = static_cast<int>(seconds / 3600);
  const int minute = static_cast<int>(seconds / 60 % 60);
  const int second = static_cast<int>(seconds % 60);
  // Midnight drops the time and day 0 drops the date, so 0.5 prints "12:00:00 PM". Midnight is
  // tested first, hence 0.0 prints "12/30/1899" and never an empty text.
  if (seconds == 0) {
    std::snprintf(buffer, sizeof(buffer), "%d/%d/%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  } else if (days == 0) {
    std::snprintf(buffer, sizeof(buffer), "%d:%02d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, minute, second,
                  hour < 12 ? "AM" : "PM");
  } else {
    std::snprintf(buffer, sizeof(buffer), "%d/%d/%d %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  hour % 12 == 0 ? 12 : hour % 12, minute, second, hour < 12 ? "AM" : "PM");
  }
  return buffer;
}

// The base filter is two bare clauses without an enclosing "&"; FindUsers and NotFoundKey add it
// together with the user clause.
CADUserConfig::CADUserConfig()
    : m_strBaseFilter(u"(objectClass=user)(objectCategory=person)"), m_strProvider(u"GC") {}

CADUserConfig::~CADUserConfig() { m_mapProps.clear(); }

void CADUserConfig::SetUserFilter(const std::string& value, DWORD type) {
  // Cleared first, so that a SID from an earlier call cannot influence which entry FindUsers picks
  // for this one.
  m_ownSid.clear();
  // Escaping keeps characters such as "*" or ")" in the value from changing the structure of the
  // filter it is placed in.
  std::string v = platform::directory::EscapeFilterValue(value);
  if (type == 6 || type == 7) {
    platform::security::Sid sid;
    // A SID has to be compared as bytes, so its parsed binary form replaces the text. If parsing
    // fails, the escaped text stays in the filter and m_ownSid stays empty, which turns off the
    // choice by SID.
    if (platform::security::Sid::Parse(value, sid)) {
      m_ownSid = sid.ToBinary();
      v = platform::directory::EscapeFilterBytes(m_ownSid);
    }
  }
  switch (type) {
    case 1: m_strUserFilter = "(userPrincipalName=" + v + ")"; break;
    case 2: m_strUserFilter = "(name=" + v + ")"; break;
    case 3: m_strUserFilter = "(proxyAddresses=SMTP:" + v + ")"; break;
    case 4: m_strUserFilter = "(legacyExchangeDN=" + v + ")"; break;
    case 5: m_strUserFilter = "(proxyAddresses=x500:" + v + ")"; break;
    case 6: m_strUserFilter = "(ObjectSID=" + v + ")"; break;
    // This filter can match two entries, one with the SID as its own and one with it as master
    // account; m_ownSid lets FindUsers prefer the first.
    case 7: m_strUserFilter = "(|(ObjectSID=" + v + ")(msExchMasterAccountSid=" + v + "))"; break;
    default: m_strUserFilter = "(sAMAccountName=" + v + ")"; break;
  }
}

HRESULT CADUserConfig::GetProperty(const std::string& name, std::string& text) {
  auto it = m_mapProps.find(name);
  // A binding gets into the map only after a successful read, so failures are not answered from
  // here.
  if (it != m_mapProps.end() && it->second) return it->second->GetValueText(text);

  // The search runs as the process, so its answer is the same for every caller: the key holds
  // what was searched and where, nothing of who asked.
  using quodeck::directory::NotFoundCache;
  NotFoundCache::Key key;
  // Without a key the not-found cache is neither asked nor filled, and the search runs as usual.
  const bool keyed = NotFoundKey(name, key);
  HRESULT remembered = E_FAIL;
  if (keyed && m_notFoundCache->Find(key, remembered)) {
    LogPrintError(static_cast<DWORD>(remembered),
                  "CADUserConfig failed to get AD user %s Prop %s hr: 0x%x ConfigType: %d  %s", m_strUserFilter.c_str(),
                  name.c_str(), static_cast<unsigned>(remembered), m_nConfigType,
                  "not found by a search of the last minute (not-found cache)");
    return remembered;
  }

  // ReadProperties can fail before it reaches FindUsers, so the flag is reset here as well; a
  // stale true would let a connection failure be remembered as an empty answer.
  m_notFound = false;
  ADPropHandle handle;
  HRESULT hr = ReadProperties(name, handle, m_nConfigType);
  if (FAILED(hr) && m_notFound && keyed) m_notFoundCache->Remember(key, hr);
  if (FAILED(hr) || !handle) return FAILED(hr) ? hr : E_FAIL;
  // Rendering into a local leaves the caller's text unchanged if it fails.
  std::string value;
  hr = handle->GetValueText(value);
  if (FAILED(hr)) return hr;
  m_mapProps[name] = handle;
  text = value;
  return hr;
}

bool CADUserConfig::NotFoundKey(const std::string& name, quodeck::directory::NotFoundCache::Key& key) const {
  platform::directory::DirectoryConfig config;
  std::string error;
  if (!platform::directory::LoadDirectoryConfig(config, error)) return false;  // the search fails anyway
  // An empty provider counts as "GC", just as in ReadProperties, so both spellings share one key.
  key.where = Utf16ToUtf8(m_strProvider.empty() ? u"GC" : m_strProvider);
  for (const std::string* part : {&config.globalCatalog.uri, &config.globalCatalog.base, &config.ldap.uri,
                                  &config.ldap.base, &config.bindDn}) {
    // The separator keeps neighbouring parts apart: "ab" with "c" and "a" with "bc" would
    // otherwise give the same key.
    key.where += '\n';
    key.where += *part;
  }
  // Must stay the same filter that FindUsers builds, or a remembered answer would stand for a
  // different search.
  key.filter = "(&" + Utf16ToUtf8(m_strBaseFilter) + m_strUserFilter + ")";
  key.attribute = name;
  key.configType = m_nConfigType;
  return true;
}

HRESULT CADUserConfig::ReadProperties(const std::string& name, ADPropHandle& handle, int configType) {
  // Grows as the steps proceed, so the log messages below show how far the lookup got.
  std::string context = "No DefaultNamingContext ";
  std::shared_ptr<IDirectorySearch> search;
  try {
    // Searched as the process identity; the token goes back when the guard's last holder goes.
    CSmartHandle<CThreadTokenGuard*, TokenRestorePolicy> guard(new CThreadTokenGuard());
    // The colon completes the form GetDirectorySearch recognises: "GC" becomes "GC:", which leads
    // to the namespace's first child.
    const std::u16string path = (m_strProvider.empty() ? u"GC" : m_strProvider) + u":";
    context += " GetDirectorySearch " + Utf16ToUtf8(path);
    HRESULT hr = GetDirectorySearch(search, path);
    // The pointer is tested, not hr, because a namespace without children yields S_FALSE, a
    // success code, and no search object. That case becomes E_FAIL.
    if (!search) {
      LogPrintError(static_cast<DWORD>(hr), "ReadProperties couldn't get IDirectorySearch 0x%x ConfigType: %d",
                    static_cast<unsigned>(hr), configType);
      return FAILED(hr) ? hr : E_FAIL;
    }
    // The handle takes ownership, while the raw pointer is kept to reach Value(), which ADProp
    // does not offer. FindUsers fills that string, and GetProperty later reads it through the
    // handle. The handle is already set when the search fails, so callers must go by the HRESULT.
    auto* prop = new TADProp<std::u16string>(name);
    handle = ADPropHandle(prop);
    context += " FindUser " + m_strUserFilter;
    hr = FindUsers(search.get(), Utf8ToUtf16(m_strUserFilter), Utf8ToUtf16(name), prop->Value());
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "CADUserConfig failed to get AD user %s Prop %s hr: 0x%x ConfigType: %d  %s",
                    m_strUserFilter.c_str(), name.c_str(), static_cast<unsigned>(hr), configType, context.c_str());
      return hr;
    }
    return hr;
  } catch (const std::exception& e) {
    // Exceptions end here as E_UNEXPECTED, so GetProperty has only result codes to deal with.
    const char* what = e.what();
    LogPrint("ReadProperty from AD got an std exception %s Context: %s user %s Prop %s ConfigurationType: %d",
             what && *what ? what : "EMPTY", context.c_str(), m_strUserFilter.c_str(), name.c_str(), configType);
    return E_UNEXPECTED;
  } catch (...) {
    LogPrint("ReadProperty from AD got an general exception Context: %s user %s Prop %s ConfigurationType: %d",
             context.c_str(), m_strUserFilter.c_str(), name.c_str(), configType);
    return E_UNEXPECTED;
  }
}

HRESULT CADUserConfig::FindUsers(IDirectorySearch* search, const std::u16string& userFilter,
                                 const std::u16string& attribute, std::u16string& value) {
  m_notFound = false;
  if (!search) return E_POINTER;
  const std::u16string filter = u"(&" + m_strBaseFilter + userFilter + u")";
  const std::string format = "(&" + Utf16ToUtf8(m_strBaseFilter) + "%s)";
  // The limit counts UTF-16 units of the complete filter. The message prints the pattern with "%s"
  // in place of the user clause, so the long value stays out of the log.
  if (filter.size() > kMaxFilterLength) {
    LogPrint("CADUserConfig::FindUsers filter of %zu characters refused (at most %zu): %s", filter.size(),
             kMaxFilterLength, format.c_str());
    return E_INVALIDARG;
  }

  ADS_SEARCHPREF_INFO pref;
  pref.dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
  pref.value = ADS_SCOPE_SUBTREE;
  HRESULT hr = search->SetSearchPreference(&pref, 1);
  if (FAILED(hr)) {
    LogPrint("CADUserConfig::FindUsers SetSearchPreference failed HR 0x%x", static_cast<unsigned>(hr));
    return hr;
  }

  // With a SID lookup the entries' own SIDs are fetched too, to pick the entry whose own SID
  // matches when master-account SIDs match others.
  const bool wantSid = !m_ownSid.empty() && !EqualsIgnoreCase(attribute, "objectSid");
  std::vector<std::u16string> columns{attribute};
  if (wantSid) columns.push_back(u"objectSid");
  ADS_SEARCH_HANDLE handle = nullptr;
  hr = search->ExecuteSearch(filter, columns, &handle);
  if (FAILED(hr)) {
    LogPrint("Execute search failed %s 0x%x", format.c_str(), static_cast<unsigned>(hr));
    return hr;
  }

  // What one entry contributed: the texts of the requested attribute, the number of its columns,
  // and whether its own SID equals m_ownSid. The extra objectSid column is not counted, so it
  // cannot make an entry without the attribute look found.
  struct Row {
    std::vector<std::string> values;
    int columns = 0;
    bool ownSid = false;
  };
  std::vector<Row> rows;
  std::string trail;
  // Holds the latest failure of a step. It does not stop the reading, and it matters for the
  // result only if no column is found.
  HRESULT failure = S_OK;
  hr = search->GetFirstRow(handle);
  if (FAILED(hr)) {
    LogPrint("CADUserConfig::FindUsers GetFirstRow failed HR 0x%x", static_cast<unsigned>(hr));
    failure = hr;
  }
  // The end of the rows is reported by a success code, so both tests are needed; the column loop
  // below works the same way.
  while (SUCCEEDED(hr) && hr != S_ADS_NOMORE_ROWS) {
    Row row;
    std::u16string columnName;
    HRESULT col = search->GetNextColumnName(handle, &columnName);
    if (FAILED(col)) {
      LogPrint("CADUserConfig::FindUsers First call GetNextColumnName failed HR 0x%x", static_cast<unsigned>(col));
      failure = col;
    }
    while (SUCCEEDED(col) && col != S_ADS_NOMORE_COLUMNS) {
      ADS_SEARCH_COLUMN column;
      HRESULT got = search->GetColumn(handle, columnName, &column);
      // A column that cannot be read is noted and passed over, and the loop goes on with the next
      // name.
      if (FAILED(got)) {
        LogPrint("CADUserConfig::FindUsers GetColumn failed HR 0x%x", static_cast<unsigned>(got));
        failure = got;
      } else if (wantSid && EqualsIgnoreCase(column.pszAttrName, "objectSid")) {
        for (const ADSVALUE& v : column.pADsValues)
          row.ownSid = row.ownSid || std::vector<std::uint8_t>(v.octets.begin(), v.octets.end()) == m_ownSid;
        search->FreeColumn(&column);
      } else {
        // Counted before the values are converted: a column whose values have no text form still
        // makes the lookup succeed, with an empty result.
        ++row.columns;
        trail += " column " + Utf16ToUtf8(column.pszAttrName) + " type " + std::to_string(column.dwADsType);
        for (const ADSVALUE& v : column.pADsValues) {
          std::string text;
          if (ValueText(column, v, text)) {
            row.values.push_back(text);
            trail += " value " + text;
          }
        }
        search->FreeColumn(&column);
      }
      col = search->GetNextColumnName(handle, &columnName);
      if (FAILED(col)) {
        LogPrint("CADUserConfig::FindUsers GetNextColumnName failed HR 0x%x", static_cast<unsigned>(col));
        failure = col;
      }
    }
    // Entries without columns are kept too, because they count when the code checks that the
    // filter selected a single entry.
    rows.push_back(std::move(row));
    hr = search->GetNextRow(handle);
    if (FAILED(hr)) {
      LogPrint("CADUserConfig::FindUsers GetNextRow failed HR 0x%x", static_cast<unsigned>(hr));
      failure = hr;
    }
  }
  // Reached after a failed GetFirstRow as well, so the handle is closed on each path that follows
  // a successful ExecuteSearch, short of an exception. A failed close is only logged.
  HRESULT closed = search->CloseSearchHandle(handle);
  if (FAILED(closed)) LogPrint("CADUserConfig::FindUsers CloseSearchHandle failed HR 0x%x", static_cast<unsigned>(closed));

  // One entry must be selected.
  const Row* chosen = rows.size() == 1 ? &rows[0] : nullptr;
  // With two entries, one owning the SID and one merely naming it as master account, the owner is
  // chosen. If none or several own it, there is no choice and the lookup is refused below.
  if (rows.size() > 1 && wantSid) {
    int own = 0;
    for (const Row& r : rows)
      if (r.ownSid) {
        ++own;
        chosen = &r;
      }
    if (own != 1) chosen = nullptr;
  } else if (rows.size() > 1 && !m_ownSid.empty()) {
    // objectSid itself was asked for: its column holds the entry's own SID.
    const std::string wanted = [&] {
      // ValueText has already turned the column into text, so m_ownSid is converted the same way
      // before comparing.
      std::string text;
      platform::directory::SidBytesToText(m_ownSid, text);
      return text;
    }();
    int own = 0;
    for (const Row& r : rows)
      if (r.values.size() == 1 && r.values[0] == wanted) {
        ++own;
        chosen = &r;
      }
    if (own != 1) chosen = nullptr;
  }
  // An ambiguous match fails without setting m_notFound, so GetProperty does not remember it and
  // the next call searches again.
  if (rows.size() > 1 && !chosen) {
    LogPrint("CADUserConfig::FindUsers %s matched %zu entries; a lookup must select one", Utf16ToUtf8(filter).c_str(),
             rows.size());
    return E_FAIL;
  }

  const int count = chosen ? chosen->columns : 0;
  if (count > 0) {
    for (const std::string& text : chosen->values) {
      // Values "a" and "b" become "a;b". The separator depends on the value being non-empty, so
      // the caller should pass an empty string, as ReadProperties does.
      if (!value.empty()) value += u";";
      value += Utf8ToUtf16(text);
    }
    LogPrint("CADUserConfig::FindUsers %s hr:0x%x Count: %d%s", Utf16ToUtf8(filter).c_str(),
             static_cast<unsigned>(failure), count, trail.c_str());
    return S_OK;
  }
  LogPrint("CADUserConfig::FindUsers %s hr:0x%x Count = 0 Error! No property was found", Utf16ToUtf8(filter).c_str(),
           static_cast<unsigned>(failure));
  // A failed step may have hidden an existing value, so its code is returned and m_notFound stays
  // false.
  if (FAILED(failure)) return failure;
  m_notFound = true;  // every step answered: the directory has nothing for this filter
  return E_FAIL;
}

// Sets the search object only on success. "GC:" and "LDAP:" name whole namespaces, so their first
// child is asked for the search interface; any other path is opened directly.
HRESULT GetDirectorySearch(std::shared_ptr<IDirectorySearch>& search, const std::u16string& path) {
  search.reset();
  if (path == u"GC:" || path == u"LDAP:") {
    // The namespace's first child: for "GC:" the global catalog of the forest.
    platform::com::ComPtr<IADsContainer> container;
    HRESULT hr = ADsOpenObject(path, u"", u"", ADS_SECURE_AUTHENTICATION, container.Put());
    if (FAILED(hr)) {
      LogPrint("GetDirectorySearch ADsOpenObject failed to OPEN GC:: 0x%x\n", static_cast<unsigned>(hr));
      return hr;
    }
    IEnumVARIANT* enumerator = nullptr;
    hr = ADsBuildEnumerator(container.Get(), &enumerator);
    if (FAILED(hr)) {
      LogPrint("GetDirectorySearch ADsBuildEnumerator failed: 0x%x\n", static_cast<unsigned>(hr));
    } else {
      platform::com::Variant child;
      ULONG fetched = 0;
      hr = ADsEnumerateNext(enumerator, 1, &child, &fetched);
      if (FAILED(hr)) {
        LogPrint("GetDirectorySearch ADsEnumerateNext failed: 0x%x\n", static_cast<unsigned>(hr));
      } else if (fetched == 1) {
        void* object = nullptr;
        // QueryInterface hands out a counted reference, which the shared pointer takes over. A
        // child that is not an object gives E_NOINTERFACE.
        hr = child.AsDispatch() ? child.AsDispatch()->QueryInterface(IDirectorySearch::IID, &object) : E_NOINTERFACE;
        if (FAILED(hr)) LogPrint("GetDirectorySearch QueryInterface IID_IDirectorySearch failed: 0x%x\n", static_cast<unsigned>(hr));
        else search = platform::com::AdoptShared(static_cast<IDirectorySearch*>(object));
      }
      // The enumerator is released whatever the enumeration gave. The result goes into its own
      // variable so that hr still reports the enumeration or the query.
      const HRESULT freed = ADsFreeEnumerator(enumerator);
      if (FAILED(freed)) LogPrint("GetDirectorySearch ADsFreeEnumerator failed: 0x%x\n", static_cast<unsigned>(freed));
    }
    return hr;  // S_FALSE (and no search) when the namespace has no child
  }
  HRESULT hr = ADsOpenObject(path, u"", u"", ADS_SECURE_AUTHENTICATION, search);
  if (FAILED(hr))
    LogPrint("GetDirectorySearch ADsOpenObject IID_IDirectorySearch Path: %s failed: 0x%x\n", Utf16ToUtf8(path).c_str(),
             static_cast<unsigned>(hr));
  return hr;
}

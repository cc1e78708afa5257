/*
 * Holds the filter's current configuration as a published snapshot and picks the criterion that
 * applies to a request. LoadSettings reads both settings files, while Refresh reloads just the
 * criteria file once its date has changed. Both fill new objects under m_csReload and store a new
 * snapshot after a successful load, so a request keeps reading the one it already holds.
 * GetCriteriaID works on the snapshot it is given: it collects the criteria whose address ranges
 * fit, in file order, narrows them by group, user agent, host and directory data, and returns the
 * first one left.
 */
#include "filter/settings/CHandleCriteriaSettings.h"

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "directory/CADUserConfig.h"
#include "filter/settings/ItemIds.h"
#include "platform/win32/Errors.h"

namespace {

constexpr int kDefaultReloadMinutes = 15;

// The account part of "DOMAIN\user" (the whole name without a backslash).
std::string AccountName(const std::string& user) {
  const std::string::size_type slash = user.find('\\');
  return slash == std::string::npos ? user : user.substr(slash + 1);
}

// The anonymous web user: "IUSR", or "IUSR_" followed by a machine name; a domain before it
// does not matter. "IUSR_" alone is a name like any other.
bool IsAnonymousUser(const std::string& user) {
  // The comparison ignores case because both sides are compared as ci_string. "iusr_web01" has 10
  // characters and passes, while "IUSR_" has exactly 5 and fails the size test.
  const ci_string account = to_ci_string(AccountName(user));
  return account == "IUSR" || (account.size() > 5 && account.compare(0, 5, "IUSR_") == 0);
}

}  // namespace

namespace {

// The evaluation snapshot of one criteria model; `typeUnion` carries the type bits of every
// criterion loaded before (they are never cleared).
tervalis::CriteriaSnapshot BuildCriteriaSnapshot(const CCriteriaSettings& file, std::uint32_t typeUnion) {
  tervalis::CriteriaSnapshot snapshot;
  snapshot.idOrder = file.IdOrder();
  for (std::int32_t id : snapshot.idOrder) {
    // The order can repeat an ID, since a file may have several CRITERIA elements with one number.
    // For 3, 5, 3 the second 3 finds its record already stored and is passed over.
    if (snapshot.criteria.count(id) != 0) continue;
    auto it = file.Criteria().find(id);
    // An ID may have no record: dropping a disabled criterion erases just the first occurrence of
    // its ID from the order, so one listed twice leaves an ID behind. GetCriteriaID makes the same
    // check through Find.
    if (it != file.Criteria().end() && it->second) snapshot.criteria.emplace(id, *it->second);
  }
  snapshot.excluded = file.ExcludedSids();
  snapshot.allowed = file.AllowedSids();
  // Bits add up over reloads: 0x10 from before and 0x24 from this file give 0x34. GetCriteriaID
  // then still runs the group step, even if no criterion in the new file has a group condition.
  snapshot.typeUnion = typeUnion | file.TypeUnion();
  // An item missing from the file leaves the snapshot's initial value in place, so the results
  // need no check.
  file.GetGeneralSetting(tervalis::criteria_item::kEnableRSA, snapshot.enableRSA);
  file.GetGeneralSetting(tervalis::criteria_item::kLookupMode, snapshot.lookupMode);
  return snapshot;
}

}  // namespace

// A snapshot with empty criteria exists from the start, so readers get a valid pointer before the
// first load. Its initializer reads m_TervalisSettings, which therefore has to be declared ahead
// of m_snapshot.
CHandleCriteriaSettings::CHandleCriteriaSettings()
    : m_TervalisSettings(std::make_shared<CTervalisSettings>()),
      m_makeCriteriaModel([] { return std::make_shared<CCriteriaSettings>(); }),
      m_snapshot(std::make_shared<const tervalis::FilterSettings>(
          tervalis::FilterSettings{std::make_shared<const CCriteriaSettings>(), {}, m_TervalisSettings})) {}

CHandleCriteriaSettings::~CHandleCriteriaSettings() = default;

// Call with m_csReload held, as LoadSettings and Refresh do. The method reads the current
// snapshot, carries parts of it over and stores a new one; two such runs at once could overwrite
// each other's result.
HRESULT CHandleCriteriaSettings::LoadCriteria(const std::string& path, bool atStart) {
  std::shared_ptr<CCriteriaSettings> model = m_makeCriteriaModel();
  // Must come before the load, because Load looks at this flag while it post-processes the
  // criteria.
  model->SetDropDisabled(true);
  // The parse runs here, holding nothing a reader takes.
  const HRESULT hr =
      m_CriteriaSettings.RefreshThrough(path, [&](const std::string& file) { return model->Load(file); });
  if (FAILED(hr)) return hr;
  // At start the interval is set in any case, to 15 minutes when the file has no such item. On a
  // later reload without the item, the interval in force stays.
  std::int32_t minutes = kDefaultReloadMinutes;
  if (model->GetGeneralSetting(tervalis::criteria_item::kReloadMinutes, minutes) || atStart)
    m_CriteriaSettings.SetInterval(minutes);
  const std::shared_ptr<const tervalis::FilterSettings> current = Snapshot();
  auto published = std::make_shared<tervalis::FilterSettings>();
  // Everything needed from the model is taken here, before the next line moves the pointer away.
  // The remaining members come from the current snapshot, since the criteria file says nothing
  // about them.
  published->criteria = BuildCriteriaSnapshot(*model, current->criteria.typeUnion);
  published->criteriaFile = std::move(model);
  published->settings = current->settings;
  published->ignoredUserAgents = current->ignoredUserAgents;
  published->leaveLoopback = current->leaveLoopback;
  published->headers = current->headers;
  m_snapshot.Store(std::move(published));
  return hr;
}

HRESULT CHandleCriteriaSettings::LoadSettings(const std::string& settingsFolder) {
  CSyncLock lock(m_csReload);
  // The name is appended directly, so the folder must already end with a path separator.
  std::string path = settingsFolder + "ZBCriteria.xml";
  HRESULT hr = LoadCriteria(path, true);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CHandleCriteriaSettings::LoadSettings failed to load LoadCriteria %s",
                  path.c_str());
    return hr;
  }
  path = settingsFolder + "TervalisSettings.xml";
  // A new model: a request holding the one in force reads it unchanged to its end.
  auto model = std::make_shared<CTervalisSettings>();
  hr = model->Load(path);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CHandleCriteriaSettings::LoadSettings failed to load LoadTervalisSettings %s",
                  path.c_str());
    // The criteria loaded above are already published at this point and stay in force, together
    // with the earlier Tervalis settings.
    return hr;
  }
  // Taken after LoadCriteria, so the copy contains the new criteria. A snapshot fetched earlier
  // would put the old ones back when it is stored.
  const std::shared_ptr<const tervalis::FilterSettings> current = Snapshot();
  auto published = std::make_shared<tervalis::FilterSettings>(*current);
  published->settings = model;
  // Works in one direction: a value of 0 turns refreshing off, and later loads no longer read the
  // item. A missing item counts as 1.
  if (m_bRefresh.load()) {
    std::int32_t refresh = 1;
    published->ReadItem(tervalis::item::kRefreshEnabled, refresh);
    m_bRefresh.store(refresh != 0);
  }
  std::int32_t leaveLoopback = 0;
  if (published->ReadItem(tervalis::item::kLeaveLoopback, leaveLoopback)) published->leaveLoopback = leaveLoopback != 0;

  std::string text;
  // A missing or empty item keeps the list copied from the previous snapshot; a non-empty text
  // replaces it. The added headers below follow the same rule.
  if (published->ReadItem(tervalis::item::kIgnoreUserAgents, text) && !text.empty()) {
    published->ignoredUserAgents.clear();
    if (!SplitString(text, ";", published->ignoredUserAgents))
      LogPrint("CHandleCriteriaSettings::LoadSettings Parse ID_INGNORE_USER_AGENTS failed");
  }
  text.clear();
  if (published->ReadItem(tervalis::item::kAddHeaders, text) && !text.empty()) {
    published->headers.clear();
    if (!tervalis::ParseHeaderDefinitions(text, ";", published->headers))
      LogPrint("CHandleCriteriaSettings::LoadSettings Parse ID_ADD_HEADERS failed");
  }
  // The replaced model is kept in the list and so outlives the swap. This has to precede the
  // assignment, which would otherwise release this object's reference to it.
  m_vecRetiredSettings.push_back(std::move(m_TervalisSettings));
  m_TervalisSettings = std::move(model);
  m_snapshot.Store(std::move(published));
  return hr;
}

// With refreshing turned off, `changed` is left as the caller set it. Otherwise true means that a
// reload was due, not that it took place: it is also set when the lock is busy or the load fails.
HRESULT CHandleCriteriaSettings::Refresh(bool& changed) {
  if (!m_bRefresh.load()) return S_OK;
  changed = false;
  // The date check runs outside the lock, possibly on several request threads at once.
  bool fileChanged = false;
  HRESULT hr = m_CriteriaSettings.CheckFileDate(fileChanged);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CHandleCriteriaSettings::Refresh CheckForRefresh failed 0x%x",
                  static_cast<unsigned>(hr));
    LogPrint("CHandleCriteriaSettings::Refresh CriteriaSettings failed to Refresh the settings 0x%x",
             static_cast<unsigned>(hr));
    return hr;
  }
  // A reload skipped earlier because the lock was busy is due now, whatever the interval.
  fileChanged = m_bRefreshPending.exchange(false) || fileChanged;
  if (!fileChanged) return S_OK;
  changed = true;
  // A zero result means another thread is loading. The request goes on with the current snapshot
  // instead of waiting for the parse.
  if (m_csReload.TryLock() == 0) {
    // The flag is taken back with an atomic exchange, so a single thread picks up the postponed
    // reload.
    m_bRefreshPending.store(true);
    LogPrint("CHandleCriteriaSettings::Refresh was necessary but Critical Section was locked and skipped Refresh");
    return S_OK;
  }
  // Reloads from the kept path and remembers the file's date only when the load succeeded, so
  // a failed reload is tried again at the next check.
  hr = LoadCriteria(m_CriteriaSettings.GetFilePath(), false);
  m_csReload.Unlock();
  if (FAILED(hr))
    LogPrint("CHandleCriteriaSettings::Refresh CriteriaSettings failed to Refresh the settings 0x%x",
             static_cast<unsigned>(hr));
  return hr;
}

// Returns false when the agent contains one of the ignored fragments, in any letter case: "bot"
// hits "MyBot/1.0". An empty agent passes.
bool tervalis::FilterSettings::CheckUserAgent(const std::string& userAgent) const {
  if (userAgent.empty()) return true;
  const ci_string agent = to_ci_string(userAgent);
  for (const std::string& fragment : ignoredUserAgents) {
    if (agent.find(to_ci_string(fragment)) != ci_string::npos) {
      LogPrint("CheckUserAgent found <%s> in <%s>", fragment.c_str(), userAgent.c_str());
      return false;
    }
  }
  return true;
}

// A name that carries a domain is used unchanged. A bare name is replaced by the user of the
// current thread, and is kept if that user cannot be read.
std::string CHandleCriteriaSettings::DirectoryName(const std::string& user) {
  if (user.find('\\') != std::string::npos) return user;
  std::string threadUser;
  const DWORD error = GetThreadUser(threadUser);
  if (error != 0) {
    LogPrint("GetCriteria can not read GetThreadUser error %d", static_cast<int>(error));
    return user;
  }
  return threadUser;
}

// Looks the user up by a single key, the first available of mailbox, SID and account name. The
// result is the text after the first "@" of the principal name.
std::string CHandleCriteriaSettings::PrincipalNameSuffix(const CriteriaSnapshot& snapshot, const std::string& user,
                                                         const std::string& mailbox, const std::string& sid) {
  CADUserConfig config;
  config.m_nConfigType = snapshot.lookupMode;
  // Every value is escaped by SetUserFilter, so a name holding "*)(" selects only itself.
  if (!mailbox.empty()) config.SetUserFilter(mailbox, 3);       // (proxyAddresses=SMTP:...)
  else if (!sid.empty()) config.SetUserFilter(sid, 7);          // own SID or master account
  else config.SetUserFilter(AccountName(user), 0);              // (sAMAccountName=...)
  std::string principalName;
  const HRESULT hr = config.GetProperty("userPrincipalName", principalName);
  // A failed lookup gives an empty suffix; the caller sees no error and goes on matching with it.
  if (FAILED(hr)) principalName.clear();
  const std::string::size_type at = principalName.find('@');
  std::string suffix = at == std::string::npos ? std::string() : principalName.substr(at + 1);
  LogPrintError(static_cast<DWORD>(hr), "GetCriteriaID UPN %s, user %s, sufix %s", principalName.c_str(), user.c_str(),
                suffix.c_str());
  return suffix;
}

// False means either a by-pass, with `bypass` not 0, or no matching criterion; `id` is 0 in both
// cases. Since 0 can also be the number of a real criterion, callers must go by the return value.
bool CHandleCriteriaSettings::GetCriteriaID(const tervalis::FilterSettings& settings, std::int32_t& id,
                                            const std::string& address, const std::string& user,
                                            const std::string& userAgent, const std::string& host,
                                            const std::string& mailbox, const std::string& sid,
                                            std::int32_t& bypass) {
  id = 0;
  const CriteriaSnapshot& snapshot = settings.criteria;
  bool allowUserCheck = !user.empty();
  if (allowUserCheck && IsAnonymousUser(user)) {
    allowUserCheck = false;
    LogPrint(
        "CHandleCriteriaSettings::GetCriteriaID found an anonymous access user %s all OU, ByPass, Group, and DN are "
        "skipped",
        user.c_str());
  }
  LogPrint("GetCriteriaID IP %s, UserName %s, Host %s, UserAgent %s EnableRSA %d AllowUserCheck %d Mailbox %s, SID %s",
           address.c_str(), user.c_str(), host.c_str(), userAgent.c_str(), snapshot.enableRSA,
           allowUserCheck ? 1 : 0, mailbox.c_str(), sid.c_str());

  // By-pass comes first, so a listed user skips the address and directory steps altogether.
  if (allowUserCheck) {
    CheckByPassList(snapshot, bypass);
    if (bypass != 0) return false;
  }

  ci_string addressText = to_ci_string(address);
  IPAddress client;
  const bool parsed = NormalizeIPAddress(addressText, client);
  CandidateList candidates;
  for (std::int32_t candidate : snapshot.idOrder) {
    const tervalis::CriterionRecord* record = snapshot.Find(candidate);
    if (record == nullptr) continue;
    // A criterion without ranges accepts any address. One whose ranges are all malformed still has
    // entries here, so it is not mistaken for an unrestricted one.
    if (record->ranges.empty() || tervalis::FindIPRange(record->ranges, client, parsed) != record->ranges.end())
      candidates.push_back(candidate);
  }

  // Each step below runs only if its bit is set, so directory lookups are avoided when no loaded
  // criterion has needed them. Without a usable user name, criteria with a user-based condition
  // cannot be confirmed and go to RemoveCriteriaOfType.
  const std::uint32_t types = snapshot.typeUnion;
  if (types & tervalis::kCriteriaGroup) {
    if (allowUserCheck) {
      LogPrint("GetCriteriaID Group");
      VerifyGroupsCriteria(snapshot, candidates);
    } else {
      RemoveCriteriaOfType(snapshot, candidates, tervalis::kCriteriaGroup);
    }
  }
  // User agent and host come from the request itself, so these two steps also run for anonymous
  // users.
  if (types & tervalis::kCriteriaUserAgent) VerifyCDRCriteria(snapshot, candidates, userAgent);
  if (types & tervalis::kCriteriaHost) VerifyHOSTCriteria(snapshot, candidates, host);
  if (types & tervalis::kCriteriaUPN) {
    if (allowUserCheck) {
      // The last argument, 2 here and 3 and 4 below, equals the item ID that holds the matching
      // condition in the criteria file.
      MatchCriteria(snapshot, candidates, PrincipalNameSuffix(snapshot, user, mailbox, sid), 2);
    } else {
      RemoveCriteriaOfType(snapshot, candidates, tervalis::kCriteriaUPN);
    }
  }
  LogPrint("GetCriteriaID after CRITERIA_UPN vector %d", static_cast<int>(candidates.size()));
  if (types & tervalis::kCriteriaOU) {
    if (allowUserCheck) {
      std::string ou;
      GetOU(DirectoryName(user), ou);
      LogPrint("GetCriteriaID OU %s", ou.c_str());
      MatchCriteria(snapshot, candidates, ou, 3);
    } else {
      RemoveCriteriaOfType(snapshot, candidates, tervalis::kCriteriaOU);
    }
    LogPrint("GetCriteriaID after OU_CRITERIA vector %d", static_cast<int>(candidates.size()));
  }
  if (types & tervalis::kCriteriaAD) {
    if (allowUserCheck) {
      std::string dn;
      const HRESULT hr = GetDN(DirectoryName(user), dn);
      // The failure is just traced; matching goes on with whatever `dn` holds.
      if (FAILED(hr))
        LogPrintError(static_cast<DWORD>(hr), "GetCriteriaID can not get msExchQueryBaseDN HR = 0x%x",
                      static_cast<unsigned>(hr));
      MatchCriteria(snapshot, candidates, dn, 4);
    } else {
      RemoveCriteriaOfType(snapshot, candidates, tervalis::kCriteriaAD);
    }
    LogPrint("GetCriteriaID after AD_CRITERIA vector %d", static_cast<int>(candidates.size()));
  }

  if (candidates.empty()) {
    LogPrint("GetCriteria No matching found for IP %s User %s", address.c_str(), user.c_str());
    return false;
  }
  // File order decides, not the number: with candidates collected as 5, 3, 8 and 5 ruled out, the
  // result is 3.
  id = candidates.front();
  LogPrint("GetCriteria matching found ID %d for IP %s User %s", id, address.c_str(), user.c_str());
  return true;
}

// The checks of one criteria evaluation, on the snapshot GetCriteriaID is given: address ranges,
// by-pass lists, groups, user agent, host and the directory values. None takes the settings
// lock; the membership tests use the calling thread's token.
#include <algorithm>
#include <string>

#include "common/Log.h"
#include "filter/settings/CHandleCriteriaSettings.h"
#include "platform/security/Security.h"
#include "platform/win32/LastError.h"

namespace tervalis {

std::vector<IPRange>::const_iterator FindIPRange(const std::vector<IPRange>& ranges, const IPAddress& address,
                                                 bool parsed) {
  if (!parsed) return ranges.end();
  return std::find_if(ranges.begin(), ranges.end(), [&](const IPRange& range) { return range.Contains(address); });
}

std::vector<ci_string> IntersectValueSets(const std::set<ci_string>& a, const std::set<ci_string>& b) {
  std::vector<ci_string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both), a.key_comp());
  return both;
}

}  // namespace tervalis

namespace {

using tervalis::CandidateList;
using tervalis::CriteriaSnapshot;
using tervalis::CriterionRecord;
using tervalis::SidPtr;

// Whether the thread's token holds `sid`; a failing test is reported in `error` and counts as
// no match.
bool IsMember(const SidPtr& sid, DWORD& error) {
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, sid.get(), &member)) {
    error = GetLastError();
    if (error == 0) error = ERROR_INVALID_SID;
    return false;
  }
  return member != FALSE;
}

// The criterion's item as an integer; `fallback` when it is missing (or not a number).
std::int32_t ItemInt(const CriterionRecord& record, std::int32_t itemId, std::int32_t fallback, bool& present) {
  std::int32_t value = fallback;
  present = tervalis::ItemNumber(tervalis::FindItem(record.items, itemId), value);
  return value;
}

std::string NameOf(const CriterionRecord& record) {
  return record.name ? platform::com::Utf16ToUtf8(*record.name) : std::string();
}

// With no candidate a check has nothing to do; `trace` says so.
bool NoCandidates(const CandidateList& candidates, const char* trace) {
  if (!candidates.empty()) return false;
  LogPrint("%s", trace);
  return true;
}

// Removes the candidates `drop` tells apart, keeping the order of the rest.
template <class Drop>
void RemoveIf(CandidateList& candidates, Drop drop) {
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(), drop), candidates.end());
}

}  // namespace

DWORD CHandleCriteriaSettings::CheckByPassList(const CriteriaSnapshot& snapshot, std::int32_t& bypass) {
  LogPrint("CheckByPassList ");
  DWORD lastError = 0;
  auto test = [&](const tervalis::SidList& sids) {
    for (const SidPtr& sid : sids) {
      if (bypass != 0) break;
      DWORD error = 0;
      if (IsMember(sid, error)) {
        bypass = 1;
      } else if (error != 0) {
        lastError = error;
        tervalis::ReportCriteriaErrorEvent(
            error, EVENTLOG_ERROR_TYPE, "Check user membership to Group security error %d for criteria ",
            static_cast<int>(error));
        LogPrint("CheckByPassList  CheckTokeMembership failed error %d for Criteria", static_cast<int>(error));
      }
    }
  };
  if (!snapshot.allowed.empty()) {
    test(snapshot.allowed);
    if (bypass != 0) LogPrint("CheckByPassList found a match user in allowed list is allow from QD");
    else LogPrint("CheckByPassList didn't find a match in allowed list and user is excluded  to QD");
    // A member of the allowed list is not by-passed; anybody else is.
    bypass = bypass != 0 ? 0 : 1;
  }
  if (!snapshot.excluded.empty() && bypass == 0) {
    test(snapshot.excluded);
    if (bypass != 0) LogPrint("CheckByPassList found a match user is excluded from QD");
    else LogPrint("CheckByPassList didn't find a match user is allow to QD");
  }
  return lastError;
}

void CHandleCriteriaSettings::RemoveCriteriaOfType(const CriteriaSnapshot& snapshot, CandidateList& candidates,
                                                   std::uint32_t type) {
  RemoveIf(candidates, [&](std::int32_t id) {
    const CriterionRecord* record = snapshot.Find(id);
    return record == nullptr || (record->type & type) != 0;
  });
}

bool CHandleCriteriaSettings::VerifyGroupsCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates) {
  LogPrint("VerifyGroupsCriteria ");
  if (NoCandidates(candidates, "VerifyGroupCriteria vector with matching criteria is empty so no need to match anything"))
    return true;
  RemoveIf(candidates, [&](std::int32_t id) {
    const CriterionRecord* record = snapshot.Find(id);
    if (record == nullptr) return true;
    bool present = false;
    const std::int32_t enabled = ItemInt(*record, 12, 0, present);
    if (!present) LogPrint("VerifyGroupsCriteria can not find ENABLE_GROUP_USERS for criteria %d", id);
    if (enabled != 1 || record->groupSids.empty()) return false;
    const std::string name = NameOf(*record);
    for (const SidPtr& sid : record->groupSids) {
      DWORD error = 0;
      if (IsMember(sid, error)) {
        LogPrint("VerifyGroupCriteria found a match");
        return false;
      }
      if (error != 0) {
        tervalis::ReportCriteriaErrorEvent(
            error, EVENTLOG_ERROR_TYPE, "Check user membership to Group security error %d for criteria %d %s",
            static_cast<int>(error), id, name.c_str());
        LogPrint("VerifyGroupCriteria  CheckTokeMembership failed error %d for Criteria %d %s", static_cast<int>(error),
                 id, name.c_str());
      }
    }
    return true;
  });
  return true;
}

bool CHandleCriteriaSettings::VerifyCDRCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates,
                                                const std::string& userAgent) {
  std::set<ci_string> tokens;
  tervalis::UserAgentTokens(userAgent, tokens);
  if (candidates.empty() || tokens.empty()) {
    LogPrint("VerifyCDRCriteria vector with matching criteria is empty so no need to match anything");
    return true;
  }
  RemoveIf(candidates, [&](std::int32_t id) {
    const CriterionRecord* record = snapshot.Find(id);
    if (record == nullptr) return true;
    if (record->userAgentTokens.empty()) return false;
    const std::vector<ci_string> common = tervalis::IntersectValueSets(record->userAgentTokens, tokens);
    if (common.empty()) return true;
    LogPrint("VerifyCDRCriteria CDR match value %s Math numbers %d", std::string(common[0].data(), common[0].size()).c_str(),
             static_cast<int>(common.size()));
    return false;
  });
  return true;
}

bool CHandleCriteriaSettings::VerifyHOSTCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates,
                                                 const std::string& host) {
  LogPrint("VerifyHOSTCriteria HOST %s ", host.c_str());
  if (NoCandidates(candidates, "VerifyHOSTCriteria vector with matching criteria is empty so no need to match anything"))
    return true;
  const ci_string key = to_ci_string(host);
  RemoveIf(candidates, [&](std::int32_t id) {
    const CriterionRecord* record = snapshot.Find(id);
    if (record == nullptr) return true;
    return !record->hostNames.empty() && record->hostNames.count(key) == 0;
  });
  return true;
}

bool CHandleCriteriaSettings::MatchCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates,
                                            const std::string& value, int kind) {
  LogPrint("MatchCriteria value %s  ID %d", value.c_str(), kind);
  if (NoCandidates(candidates, "MatchCriteria vector with matching criteria is empty so no need to match anything"))
    return true;
  const ci_string key = to_ci_string(value);
  RemoveIf(candidates, [&](std::int32_t id) {
    const CriterionRecord* record = snapshot.Find(id);
    if (record == nullptr) return true;
    bool present = false;
    const std::int32_t enabled = ItemInt(*record, 7, 0, present);
    if (!present) LogPrint("MatchCriteria can not find ASP_ENABLE for criteria %d", id);
    if (enabled == 0) return false;
    const std::int32_t type = ItemInt(*record, 8, -1, present);
    if (!present) LogPrint("MatchCriteria can not find ASP_TYPE for criteria %d", id);
    if (type == 1 && kind == 2) {
      LogPrint("MatchCriteria UPN %s", value.c_str());
      return !record->upnSuffixes.empty() && record->upnSuffixes.count(key) == 0;
    }
    if (type == 2 && kind == 3) {
      LogPrint("MatchCriteria OU %s", value.c_str());
      return !record->organisationalUnits.empty() && record->organisationalUnits.count(key) == 0;
    }
    if (type == 0 && kind == 4) {
      std::string dn;
      if (!tervalis::ItemText(tervalis::FindItem(record->items, 4), dn)) return false;
      LogPrint("MatchCriteria AD %s", dn.c_str());
      return to_ci_string(dn) != key;
    }
    return false;
  });
  return true;
}

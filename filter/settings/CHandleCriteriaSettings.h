// The settings-file handle of the filter's settings singleton: owns the settings lock, the
// criteria file ("ZBCriteria.xml") and the filter settings file ("TervalisSettings.xml"),
// loads both at start, reloads the criteria file when it changes, and picks the criterion of
// a request at authentication (GetCriteriaID).
//
// Locking: one settings lock, not re-entrant, guards both files; every reader of the filter's
// settings takes it through this class (WithSettings, WithCriteria, the lookups below).
// GetCriteriaID copies the candidate criteria, SID lists and items it needs under the lock
// and evaluates without it, so a slow directory lookup holds up no other request. A reload
// takes the lock only with TryLock: a busy lock skips it and the next Refresh does it.
//
// Reloads: only the criteria file, at most once per its reload interval (item 81), when its
// date differs from the last loaded one; a failed reload is tried again at the next check.
// "TervalisSettings.xml" is read once, at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "common/CCritSec.h"
#include "common/IPAddress.h"
#include "common/ci_string.h"
#include "filter/settings/CCriteriaSettings.h"
#include "filter/settings/CTervalisSettings.h"

namespace tervalis {

// One response header of item 82: "name: value".
struct HeaderDefinition {
  std::string name;
  std::string value;
  std::string whole;
  bool operator==(const HeaderDefinition&) const = default;
};

// The candidate criteria of one evaluation, in the criteria file's ID order (repeats kept).
using CandidateList = std::vector<std::int32_t>;

// The first range that holds the address, or ranges.end(). An address that did not parse
// (a default IPAddress with isIPv4 false and all zeros from a failed parse is passed as
// `parsed` false) matches no range.
std::vector<IPRange>::const_iterator FindIPRange(const std::vector<IPRange>& ranges, const IPAddress& address,
                                                 bool parsed = true);
// The values found in both sets.
std::vector<ci_string> IntersectValueSets(const std::set<ci_string>& a, const std::set<ci_string>& b);
// Removes the leading blanks of `text` in place; returns a copy of the result.
std::string TrimLeadingBlanks(std::string& text);
// Item 82's text into header definitions (pieces as SplitString takes them). False for an
// empty text.
bool ParseHeaderDefinitions(const std::string& text, const std::string& separator,
                            std::vector<HeaderDefinition>& list);

}  // namespace tervalis

class CHandleCriteriaSettings {
 public:
  using HeaderDefinition = tervalis::HeaderDefinition;
  using CandidateList = tervalis::CandidateList;

  CHandleCriteriaSettings();
  virtual ~CHandleCriteriaSettings();
  CHandleCriteriaSettings(const CHandleCriteriaSettings&) = delete;
  CHandleCriteriaSettings& operator=(const CHandleCriteriaSettings&) = delete;

  // Start-up, under the lock: `settingsFolder` + "ZBCriteria.xml" first (drop-disabled set;
  // its failure is returned and the other file is not loaded), then "TervalisSettings.xml",
  // then items 74, 78, 81, 77 and 82.
  HRESULT LoadSettings(const std::string& settingsFolder);
  // Per request (authentication complete). `changed` tells whether the criteria file's date
  // moved (reloaded or skipped); untouched while refresh is off. S_OK or the failure.
  HRESULT Refresh(bool& changed);

  // The criterion of a request. `bypass` is set to 0 by the caller. True: `id` holds the
  // criterion chosen. False: `id` is 0; with `bypass` non-zero the user is left alone.
  // Membership tests use the calling thread's token (the caller impersonates the user).
  bool GetCriteriaID(std::int32_t& id, const std::string& address, const std::string& user,
                     const std::string& userAgent, const std::string& host, const std::string& mailbox,
                     const std::string& sid, std::int32_t& bypass);
  // False when the user agent holds one of item 77's fragments (ignoring case). Takes the lock.
  bool CheckUserAgent(const std::string& userAgent);

  // Runs fn(const CTervalisSettings&) under the settings lock and gives back its result. fn
  // must be short, must not call this handle (the lock is not re-entrant) and must copy what
  // it keeps, except the rule lists, which live as long as the process.
  template <class Fn>
  decltype(auto) WithSettings(Fn&& fn) {
    CSyncLock lock(m_csSettings);
    return std::forward<Fn>(fn)(std::as_const(m_TervalisSettings));
  }
  // The same over the criteria file.
  template <class Fn>
  decltype(auto) WithCriteria(Fn&& fn) {
    CSyncLock lock(m_csSettings);
    return std::forward<Fn>(fn)(std::as_const(m_CriteriaSettings));
  }

  // Written only by LoadSettings; read without the lock afterwards.
  const std::vector<HeaderDefinition>& HeaderDefinitions() const { return m_vecHeaders; }
  bool LeaveLoopbackAlone() const { return m_bLeaveLoopback; }
  bool RefreshEnabled() const { return m_bRefresh.load(); }

  // Tests hold the lock from another thread to prove a busy lock skips a reload.
  CCritSec& SettingsLock() { return m_csSettings; }

  std::string m_strRegistryKey;  // set by the settings base; not read here

 protected:
  CCritSec m_csSettings;
  CCriteriaSettings m_CriteriaSettings;
  CTervalisSettings m_TervalisSettings;

 private:
  std::atomic<bool> m_bRefresh{true};
  std::atomic<bool> m_bRefreshPending{false};
  std::vector<std::string> m_vecIgnoredUserAgents;
  std::vector<HeaderDefinition> m_vecHeaders;
  bool m_bLeaveLoopback = false;
};

// The settings-file handle of the filter's settings singleton: owns the settings lock, the
// criteria file ("ZBCriteria.xml") and the filter settings file ("TervalisSettings.xml"),
// loads both at start, reloads the criteria file when it changes, and picks the criterion of
// a request at authentication (GetCriteriaID).
//
// Threading: what the filter reads at run time is published whole (tervalis::FilterSettings in
// a SnapshotSlot). A reload parses the criteria file into a new model and builds the new
// evaluation snapshot holding nothing a reader takes, then publishes both in one pointer swap;
// a failed reload publishes nothing. Readers never wait for a reload: a request takes one
// snapshot (Snapshot) and reads all its values from it. "TervalisSettings.xml" is read by
// LoadSettings into a new model, published with what its items make: a model is never changed
// once published, so it is read without a lock.
// Reloads run one at a time under the reload lock, which no reader takes; Refresh takes it only
// with TryLock: a busy lock skips the reload and the next Refresh does it. Lock order: the
// reload lock is a leaf besides the log's own lock and the slot's swap.
//
// Reloads: only the criteria file, at most once per its reload interval (item 81), when its
// date differs from the last loaded one; a failed reload is tried again at the next check.
// "TervalisSettings.xml" is read once, at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <functional>
#include <memory>

#include "common/CCritSec.h"
#include "common/IPAddress.h"
#include "common/SnapshotSlot.h"
#include "filter/settings/CCriteriaSettings.h"
#include "filter/settings/CTervalisSettings.h"
#include "platform/text/ci_string.h"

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

// What one evaluation reads of the criteria file, built once per load of the file, so that an
// evaluation (directory lookups, membership tests) reads it without a lock or a copy. The
// SIDs are shared with the file's model: a SID never changes once made.
struct CriteriaSnapshot {
  std::map<std::int32_t, CriterionRecord> criteria;  // every criterion the ID order names
  std::vector<std::int32_t> idOrder;
  SidList excluded;  // the by-pass lists
  SidList allowed;
  std::uint32_t typeUnion = 0;
  std::int32_t enableRSA = 0;   // general item 50; only traced
  std::int32_t lookupMode = 0;  // general item 84: the directory lookup's mode

  const CriterionRecord* Find(std::int32_t id) const {
    auto it = criteria.find(id);
    return it == criteria.end() ? nullptr : &it->second;
  }
};

// What the filter reads of its settings at run time, as one load left it: never changed once
// published, so a holder reads it without a lock for as long as it keeps it.
struct FilterSettings {
  // The criteria file as one load read it.
  std::shared_ptr<const CCriteriaSettings> criteriaFile;
  // What an evaluation reads of it.
  CriteriaSnapshot criteria;
  // "TervalisSettings.xml" as the load that published this read it; it lives as long as the
  // handle that published it.
  std::shared_ptr<const CTervalisSettings> settings;
  // What that load made of its items: 77 (the ignored user-agent fragments), 78 (leave
  // loopback requests alone) and 82 (the configured response headers).
  std::vector<std::string> ignoredUserAgents;
  bool leaveLoopback = false;
  std::vector<HeaderDefinition> headers;

  // The one reader of an item of "TervalisSettings.xml": a number (a VT_I4, or a text through
  // _wtoi) or a non-null text. False, `value` untouched, when the item is missing.
  bool ReadItem(std::int32_t id, std::int32_t& value) const { return settings->GetItemNumber(id, value); }
  bool ReadItem(std::int32_t id, std::string& value) const { return settings->GetItemString(id, value); }
  // The number, or `fallback` when the item is missing.
  std::int32_t ReadItemOr(std::int32_t id, std::int32_t fallback) const {
    ReadItem(id, fallback);
    return fallback;
  }
  // False when the user agent holds one of the ignored fragments (ignoring case).
  bool CheckUserAgent(const std::string& userAgent) const;
};

// The first range that holds the address (whole addresses compared, one family), or
// ranges.end(). A range marked not valid holds nothing; an address that did not parse
// (`parsed` false) matches no range.
std::vector<IPRange>::const_iterator FindIPRange(const std::vector<IPRange>& ranges, const IPAddress& address,
                                                 bool parsed = true);
// The values found in both sets, in set order.
std::vector<ci_string> IntersectValueSets(const std::set<ci_string>& a, const std::set<ci_string>& b);
// Removes the leading blanks (spaces and tabs) of `text` in place; returns a copy of the result.
std::string TrimLeadingBlanks(std::string& text);
// Item 82's text into header definitions, appended to `list` (pieces as SplitString takes
// them: empty pieces skipped). False for an empty text.
bool ParseHeaderDefinitions(const std::string& text, const std::string& separator,
                            std::vector<HeaderDefinition>& list);
// The tokens a request's User-Agent is matched by against item 13, each without its leading
// blanks (empty ones dropped), with the traces of the cut. Without "(": the pieces between
// blanks. With "(": the pieces between ";" inside the parentheses and the pieces between
// blanks after them; the text before "(" gives none. The parentheses end at the first ")"
// after "(" when it ends the text or is followed by a blank, else at the first ") " after
// "(", else at the last ")"; with no ")" after "(" there are no tokens. False when no token
// came out.
bool UserAgentTokens(const std::string& userAgent, std::set<ci_string>& tokens);

}  // namespace tervalis

class CHandleCriteriaSettings {
 public:
  using HeaderDefinition = tervalis::HeaderDefinition;
  using CandidateList = tervalis::CandidateList;
  using CriteriaSnapshot = tervalis::CriteriaSnapshot;

  CHandleCriteriaSettings();
  virtual ~CHandleCriteriaSettings();
  CHandleCriteriaSettings(const CHandleCriteriaSettings&) = delete;
  CHandleCriteriaSettings& operator=(const CHandleCriteriaSettings&) = delete;

  // Start-up, under the reload lock: `settingsFolder` + "ZBCriteria.xml" first (drop-disabled set;
  // its failure is returned and the other file is not loaded), then "TervalisSettings.xml",
  // then items 74, 78, 81, 77 and 82.
  HRESULT LoadSettings(const std::string& settingsFolder);
  // Per request (authentication complete). `changed` tells whether the criteria file's date
  // moved (reloaded or skipped); untouched while refresh is off. S_OK or the failure.
  HRESULT Refresh(bool& changed);

  // The criterion of a request, evaluated on the criteria of `settings`: the snapshot the
  // request took, so a reload published meanwhile is not half seen (the caller keeps it alive
  // for the call; no lock is held across the directory reads). `bypass` is set to 0 by the
  // caller. True: `id` holds the criterion chosen. False: `id` is 0; with `bypass` non-zero the
  // user is left alone. Membership tests use the calling thread's token (the caller
  // impersonates the user). `user` is the logon user ("DOMAIN\user"; a bare account name is
  // taken too).
  static bool GetCriteriaID(const tervalis::FilterSettings& settings, std::int32_t& id, const std::string& address,
                            const std::string& user, const std::string& userAgent, const std::string& host,
                            const std::string& mailbox, const std::string& sid, std::int32_t& bypass);
  // False when the user agent holds one of item 77's fragments (ignoring case), as the
  // settings in force say.
  bool CheckUserAgent(const std::string& userAgent) const { return Snapshot()->CheckUserAgent(userAgent); }

  // The steps of GetCriteriaID, on the snapshot it is given; none takes a lock.
  //
  // The by-pass lists against the calling thread's token: a member of a non-empty allowed
  // list is not by-passed, anybody else is; then a member of the excluded list is. `bypass`
  // ends 0 or 1. The Win32 error of the last failed membership test (which counts as no
  // match, with an event), 0 when none failed.
  static DWORD CheckByPassList(const CriteriaSnapshot& snapshot, std::int32_t& bypass);
  // Keeps a candidate whose item 12 is 1 and that has group SIDs only when the thread's token
  // is in one of them; every other candidate stays.
  static bool VerifyGroupsCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates);
  // Removes a candidate with user-agent tokens (item 13) none of which is among the request's
  // (UserAgentTokens); with no request token no candidate is removed.
  static bool VerifyCDRCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates,
                                const std::string& userAgent);
  // Removes a candidate with host names (item 14) none of which is `host` (ignoring case).
  static bool VerifyHOSTCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates,
                                 const std::string& host);
  // For candidates with item 7 non-zero: kind 2 with item 8 == 1 keeps one whose suffix set is
  // empty or holds `value`; kind 3 with item 8 == 2 the same with the OU set; kind 4 with
  // item 8 == 0 one whose item 4 is not text or equals `value`; all ignoring case. Every other
  // candidate stays.
  static bool MatchCriteria(const CriteriaSnapshot& snapshot, CandidateList& candidates, const std::string& value,
                            int kind);
  static void RemoveCriteriaOfType(const CriteriaSnapshot& snapshot, CandidateList& candidates, std::uint32_t type);

  // "DOMAIN\user" of the calling thread's token; the Win32 error (ERROR_NO_TOKEN when the
  // thread is not impersonating) and `text` untouched otherwise.
  static DWORD GetThreadUser(std::string& text);
  // The part of the user's DN from its first ",OU=" on ("OU=Sales,DC=..."); the name goes to
  // the name translator ("DOMAIN\user", a principal name or a DN). Without an OU: the whole
  // DN and E_INVALIDARG. A translator failure: its result (error event and trace), `ou`
  // untouched.
  static HRESULT GetOU(const std::string& user, std::string& ou);
  // The user's msExchQueryBaseDN appended to `dn`: a single text, or the first element of an
  // array when it is text; any other form appends nothing. A translator failure or a missing
  // attribute: the failure; an object that cannot be opened: S_OK and nothing appended.
  static HRESULT GetDN(const std::string& user, std::string& dn);

  // The settings in force, for a request to take once and read all its values from: never
  // null, and never waits for a reload's parse.
  std::shared_ptr<const tervalis::FilterSettings> Snapshot() const { return m_snapshot.Load(); }
  // Reads of the snapshot that found a reload publishing and had to wait for its pointer swap.
  std::uint64_t WaitedReads() const { return m_snapshot.WaitedReads(); }

  // Runs fn(const CTervalisSettings&) over the settings file in force and gives back its
  // result. Never waits for a load. The rule lists handed out live as long as the handle:
  // every model a load made is kept.
  template <class Fn>
  decltype(auto) WithSettings(Fn&& fn) const {
    const std::shared_ptr<const tervalis::FilterSettings> snapshot = Snapshot();
    return std::forward<Fn>(fn)(*snapshot->settings);
  }
  // The same over the criteria file in force; fn must copy what it keeps.
  template <class Fn>
  decltype(auto) WithCriteria(Fn&& fn) const {
    const std::shared_ptr<const tervalis::FilterSettings> snapshot = Snapshot();
    return std::forward<Fn>(fn)(*snapshot->criteriaFile);
  }

  // Items 82, 77 and 78 as the settings in force have them.
  std::vector<HeaderDefinition> HeaderDefinitions() const { return Snapshot()->headers; }
  std::vector<std::string> IgnoredUserAgents() const { return Snapshot()->ignoredUserAgents; }
  bool LeaveLoopbackAlone() const { return Snapshot()->leaveLoopback; }
  bool RefreshEnabled() const { return m_bRefresh.load(); }

  // The lock a reload runs under (no reader takes it); tests hold it from another thread to
  // prove a busy lock skips a reload.
  CCritSec& SettingsLock() { return m_csReload; }

  // The criteria models a load reads the file into (a plain CCriteriaSettings by default).
  // Tests hold a reload in the middle of its parse through it. Set before any reload.
  using CriteriaModelFactory = std::function<std::shared_ptr<CCriteriaSettings>()>;
  void SetCriteriaModelFactory(CriteriaModelFactory factory) { m_makeCriteriaModel = std::move(factory); }

  std::string m_strRegistryKey;  // set by the settings base; not read here

 protected:
  // Taken by LoadSettings and by a Refresh that reloads; never by a reader.
  CCritSec m_csReload;
  // Watches the criteria file (its path, date, reload interval and clock); the models readers
  // read are made by each load (the factory) and published in the slot.
  CCriteriaSettings m_CriteriaSettings;
  // The settings file in force, as the published snapshot holds it: a load reads the file into
  // a new model and publishes it, so a request keeps the model its snapshot holds. Written only
  // by LoadSettings, under the lock; readers go through the snapshot.
  std::shared_ptr<CTervalisSettings> m_TervalisSettings;

 private:
  // Reads the criteria file at `path` into a new model and publishes it with its evaluation
  // snapshot; on failure nothing is published. The reload interval becomes the model's item 81;
  // without it, 15 minutes at start and unchanged on a reload. The caller holds the reload lock.
  HRESULT LoadCriteria(const std::string& path, bool atStart);
  // The principal-name suffix of the request's user (the text after "@" of its
  // userPrincipalName), looked up by mailbox, else SID, else account name; empty when the
  // lookup fails.
  static std::string PrincipalNameSuffix(const CriteriaSnapshot& snapshot, const std::string& user,
                                         const std::string& mailbox, const std::string& sid);
  // The name the translator is given: the user name when it holds a backslash, else the
  // thread's user, else the user name.
  static std::string DirectoryName(const std::string& user);

  CriteriaModelFactory m_makeCriteriaModel;
  SnapshotSlot<tervalis::FilterSettings> m_snapshot;
  // Every settings-file model a load replaced: what WithSettings handed out of them stays valid.
  std::vector<std::shared_ptr<CTervalisSettings>> m_vecRetiredSettings;
  std::atomic<bool> m_bRefresh{true};
  // A change seen while the lock was busy: reloaded at the next Refresh.
  std::atomic<bool> m_bRefreshPending{false};
};

/*
 * Settles who the user is and which criterion applies once the web server has authenticated a
 * request. PreProcessNotification collects the server variables first, because the later steps
 * read them from the context, then either takes a front end's criterion or impersonates the user
 * and evaluates the criteria. The user name, SID and criterion end up in the context, and the
 * criterion is copied to the worker records. On success the thread still carries the user's token
 * while the workers run, and EndOfNotification takes it off; a failing step has to take it off
 * itself.
 */
#include "filter/pipeline/CAuthCompleteNotification.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/ThreadUser.h"
#include "common/TrustedFrontEnds.h"
#include "directory/CADUserConfig.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/HeaderCalls.h"
#include "filter/pipeline/IISVariables.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/ItemIds.h"
#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace {

// Directory lookup of a mailbox by its SMTP address.
constexpr DWORD kLookupBySmtp = 3;

// GetUserToken and DuplicateToken can report success and still leave one of these two values, so
// ImpersonateUser tests the handle as well as the return value.
bool IsUsableToken(HANDLE token) { return token != nullptr && token != INVALID_HANDLE_VALUE; }

using tervalis::VariablesOf;

std::string Variable(const CFilterContext* context, std::string_view name) {
  return tervalis::VariableOf(VariablesOf(context), name);
}

using quodeck::EqualsNoCase;

// An absent parameter and an empty one both give an empty string, as does a request without
// collected variables; callers cannot tell these apart.
std::string QueryParameter(const CFilterContext* context, std::string_view name) {
  const CHeadersAndIISVariables* variables = VariablesOf(context);
  const SwText* value = variables != nullptr ? variables->FindQueryParameter(name) : nullptr;
  return value != nullptr ? std::string(value->View()) : std::string();
}

// Adds (name, value) to the request's variables unless the name is there already.
void AddVariable(CFilterContext* context, std::string_view name, const std::string& value) {
  // Without a variables object the value is dropped silently; the copy kept in the context is then
  // the only one.
  CHeadersAndIISVariables* variables = context->m_HeadersAndVariables.Get();
  if (variables == nullptr || variables->FindVariable(name) != nullptr) return;
  tervalis::SetVariable(*variables, name, value);
}

// Call this after m_nCriteriaID is final: the records hold copies, so a later change in the
// context does not reach them. Empty slots are skipped.
void CopyCriterionToRecords(CFilterContext* context) {
  for (SwHandle<CDLLContext>& record : context->m_DLLContexts) {
    if (record) record->m_nCriteriaID = context->m_nCriteriaID;
  }
}

// The decimal number at the start of `text` (a sign allowed); 0 when there is none. Out of
// range saturates.
std::int32_t LeadingDecimal(const std::string& text) {
  // Leading blanks are skipped by hand because std::from_chars accepts none. Examples: " 12abc"
  // gives 12, "-3" gives -3, and "abc" gives 0.
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  std::int64_t value = 0;
  // std::from_chars reads a minus sign but rejects a plus sign, so a leading "+" is stepped over.
  // Parsing into 64 bits lets 4294967296 arrive intact and be cut to INT32_MAX below instead of
  // wrapping to 0.
  const auto [end, ec] = std::from_chars(begin + (*begin == '+' ? 1 : 0), text.c_str() + text.size(), value);
  // Reached when even 64 bits are too few; value is left unset by the parse, so the sign in the
  // text picks the limit.
  if (ec == std::errc::result_out_of_range) return begin[0] == '-' ? INT32_MIN : INT32_MAX;
  if (ec != std::errc()) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  (void)end;
  return static_cast<std::int32_t>(value);
}

}  // namespace

// The names listed here are what PreProcessNotification collects into the context. DetectCriteria
// looks up the client address and user agent there, but asks the server directly for HTTP_HOST,
// which is not on the list. The callbacks are copied, so the caller's set need not outlive the
// constructor.
CAuthCompleteNotification::CAuthCompleteNotification(CServiceWorkerList* host, tervalis::AuthCompleteCallbacks callbacks)
    : CBaseNotification(host, SF_NOTIFY_AUTH_COMPLETE),
      m_vecVariableNames{"LOGON_USER",      "AUTH_USER",           "REMOTE_USER",
                         "REMOTE_ADDR",     "AUTH_TYPE",           "HTTP_USER_AGENT",
                         "HTTP_X_Remote_Client_IP", "HTTP_X_Forwarded_For", "HTTP_X_ZBTz",
                         "ZB_LogonUserName", "ZBUserValidation"},
      m_Callbacks(callbacks) {}

bool CAuthCompleteNotification::PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                       void* notification, DWORD* result) {
  auto* authInfo = static_cast<HTTP_FILTER_AUTH_COMPLETE_INFO*>(notification);
  bool ok = false;
  // Names the step in hand, so that the exception handlers can log where the throw came from.
  std::string progress;
  tervalis::FilterRequest* request = tervalis::FilterRequest::Of(context);
  // In this trace -100 stands for a request without a record, as opposed to 0 or 1 for a known
  // state.
  LogPrint("AuthComplete PreProcessNotification starts RequestHandled %d RequestIgnored %d",
           request != nullptr ? static_cast<int>(request->Answered()) : -100,
           request != nullptr ? static_cast<int>(!request->Proceeds()) : -100);
  if (context == nullptr) {
    LogPrint("AuthComplete PreProcessNotification filter context pointer is NULL.");
  } else {
    try {
      progress = " base::PreProcessNotification ";
      // The base test comes first, so a request the filter does not handle costs no variable reads
      // and no impersonation.
      if (!CBaseNotification::PreProcessNotification(context, pfc, notification, result)) {
        LogPrint("AuthComplete PreProcessNotification base::PreProcessNotification() failed, dwRet <%d>.",
                 static_cast<int>(result != nullptr ? *result : 0));
      } else {
        progress = " GetHeadersAndIISVariables ";
        if (context->m_HeadersAndVariables) {
          GetHeadersAndIISVariables(pfc, m_vecVariableNames, *context->m_HeadersAndVariables.Get(),
                                    m_dwNotificationType, notification);
        }
        std::string allRaw;
        // The text itself is only traced, with its headers masked; what counts is whether the read
        // worked, since without it no criterion is sought and the result stays false.
        const bool collected = GetIISVariable(pfc, m_dwNotificationType, "ALL_RAW", allRaw, notification);
        LogPrint("AuthComplete PreProcessNotification ALL_RAW: %s", MaskedHeaders(allRaw));

        progress = " HandleUserOptionsChange 1 ";
        // This pass runs before the criteria are evaluated, but does nothing while the context has
        // no user name. The second pass below, after DetectCriteria has stored the name, covers
        // that case. Neither result affects the outcome.
        if (!context->m_bProxied) HandleUserOptionsChange(context);

        if (collected) {
          if (context->m_bProxied) {
            // No token is put on the thread on this branch, so the workers of a proxied request
            // run under the identity the thread already had.
            ok = ReadProxyCriteria(context);
          } else {
            progress = " ImpersonateUser ";
            DWORD error = 0;
            if (!ImpersonateUser(context, pfc, authInfo, &error)) {
              // Criteria evaluated as the process would test its groups, not the user's.
              LogPrint("AuthComplete PreProcessNotification ImpersonateUser() failed %d, no criterion.",
                       static_cast<int>(error));
              RevertUser(context);
            } else {
              progress = " DetectCriteria ";
              ok = DetectCriteria(context, pfc, authInfo);
              if (!ok) {
                LogPrint("AuthComplete PreProcessNotification DetectCriteria() failed.");
                // Notify does not call EndOfNotification when pre-processing returns false, so
                // without this call the thread would go on as the user.
                RevertUser(context);
              }
            }
          }
        }
        if (ok) {
          // The request pointer is not null here: the base step has refused a request without a
          // record.
          request->MarkAuthenticated();
          progress = " HandleUserOptionsChange 2 ";
          if (!context->m_bProxied) HandleUserOptionsChange(context);
        }
      }
    } catch (const std::exception& e) {
      // Read before anything else in the handler, as the revert and logging calls below may
      // overwrite the thread's last error.
      const DWORD error = GetLastError();
      ok = false;
      // A proxied request never went through ImpersonateUser, so it has no token to take off.
      if (!context->m_bProxied) RevertUser(context);
      LogPrintError(error, "AuthComplete PreProcessNotification exit with std EXCEPTION %d  %s Ret %s %s",
                    static_cast<int>(result != nullptr ? *result : 0), e.what(), "FALSE", progress.c_str());
      GetTervalisGeneralSettings()->LogFilterEvent(
          EVENTLOG_ERROR_TYPE, "AuthComplete PreProcessNotification exit with std EXCEPTION Error: %d %s %s",
          static_cast<int>(error), e.what(), progress.c_str());
    } catch (...) {
      const DWORD error = GetLastError();
      ok = false;
      RevertUser(context);
      LogPrintError(error, "AuthComplete PreProcessNotification exit with EXCEPTION %d Ret %s",
                    static_cast<int>(result != nullptr ? *result : 0), "FALSE");
      GetTervalisGeneralSettings()->LogFilterEvent(
          EVENTLOG_ERROR_TYPE, "AuthComplete PreProcessNotification exit with GE EXCEPTION ERROR: %d %s",
          static_cast<int>(error), progress.c_str());
    }
  }
  LogPrint("AuthComplete PreProcessNotification exit with %s", ok ? "TRUE" : "FALSE");
  return ok;
}

// CallServiceWorkers runs this just before each worker's procedure, so the callbacks are in place
// when the worker is entered. A record without a table is not an error, and the worker is called
// all the same.
bool CAuthCompleteNotification::SetServiceWorkerCallbacks(CFilterContext*, SwHandle<CDLLContext>& record) {
  CFilterCallbackPrototypes* table = record ? record->m_Callbacks.Get() : nullptr;
  if (table == nullptr) return true;
  if (m_Callbacks.submitBufferCommands) table->WorkerSubmitBufferCommands = m_Callbacks.submitBufferCommands;
  if (m_Callbacks.writeClient) table->WorkerWriteClient = m_Callbacks.writeClient;
  if (m_Callbacks.getProperty) table->WorkerGetProperty = m_Callbacks.getProperty;
  if (m_Callbacks.setProperty) table->WorkerSetProperty = m_Callbacks.setProperty;
  if (m_Callbacks.refreshProperty) table->WorkerRefreshProperty = m_Callbacks.refreshProperty;
  return true;
}

// Runs after the last worker call, and only when pre-processing succeeded. The base rule settles
// the status for the web server while the user's token is still on the thread; the revert comes
// last.
bool CAuthCompleteNotification::EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                  void* notification, DWORD* result) {
  CBaseNotification::EndOfNotification(context, pfc, notification, result);
  RevertUser(context);
  return true;
}

bool CAuthCompleteNotification::ImpersonateUser(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                HTTP_FILTER_AUTH_COMPLETE_INFO* authInfo, DWORD* error) {
  DWORD ignored = 0;
  // Gives the later writes a target, so they need no null test of their own.
  if (error == nullptr) error = &ignored;
  if (authInfo == nullptr || context == nullptr) {
    *error = static_cast<DWORD>(E_INVALIDARG);
    LogPrint("[NotifyAuthComplete] invalid PHTTP_FILTER_AUTH_COMPLETE_INFO");
    return false;
  }
  HANDLE token = nullptr;
  // Seeds the last error, so that a missing GetUserToken, or one that fails without setting a
  // code, reports an invalid handle and not a stale value from an earlier call.
  SetLastError(ERROR_INVALID_HANDLE);
  const bool got = authInfo->GetUserToken != nullptr && authInfo->GetUserToken(pfc, &token);
  if (!got || !IsUsableToken(token)) {
    *error = GetLastError();
    LogPrintError(*error, "[NotifyAuthComplete] GetUserToken failed with error %d. Token %p", static_cast<int>(*error),
                  token);
    return false;
  }

  // A duplicate left by an earlier authentication of this request is the context's own.
  if (context->m_hDuplicatedUserToken != nullptr) CloseHandle(context->m_hDuplicatedUserToken);
  // Cleared before the new attempt: if DuplicateToken fails, the context must not keep a handle
  // that is already closed, or it would be closed a second time.
  context->m_hDuplicatedUserToken = nullptr;
  HANDLE duplicate = nullptr;
  // A failed duplicate is traced but does not stop the impersonation, which uses the original
  // token. The error value can therefore be set even though the method returns true; it has
  // meaning only with a false result.
  if (!DuplicateToken(token, SecurityImpersonation, &duplicate)) {
    *error = GetLastError();
    LogPrintError(*error, "[NotifyAuthComplete] ImpersonateUser DuplicateToken failed %d. Token %p",
                  static_cast<int>(*error), token);
  } else if (!IsUsableToken(duplicate)) {
    *error = GetLastError();
    LogPrintError(*error,
                  "[NotifyAuthComplete] ImpersonateUser DuplicateToken duplicated an invalid token %d. Token Orig %p, "
                  "Duplicate %p",
                  static_cast<int>(*error), token, duplicate);
  } else {
    // From here the context owns the duplicate; the next authentication on the same context closes
    // it before making another.
    context->m_hDuplicatedUserToken = duplicate;
    LogPrint("[NotifyAuthComplete] ImpersonateUser DuplicateToken  %p", duplicate);
  }

  // Gives 0 on success and otherwise the error code, which is passed on to the caller.
  const DWORD taken = tervalis::FilterRequest::Of(context)->Impersonate(token);
  if (taken == 0) {
    LogPrint("ImpersonateUser returned %s", "TRUE");
    return true;
  }
  *error = taken;
  LogPrintError(*error, "[NotifyAuthComplete] ImpersonateUser SetThreadToken failed with error %d",
                static_cast<int>(*error));
  LogPrint("ImpersonateUser returned %s", "FALSE");
  return false;
}

// Works through numbered steps with one running flag. Once result is false the remaining reads are
// skipped, but step 6 still stores what is known of the user before the method gives up.
// ImpersonateUser must have succeeded first, because step 4 asks the thread who it runs as.
bool CAuthCompleteNotification::DetectCriteria(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                               HTTP_FILTER_AUTH_COMPLETE_INFO* authInfo) {
  if (context == nullptr) return false;
  // Every value below comes from the snapshot the request took at pre-processing: a criteria
  // reload published meanwhile (the one this very notification may have run) counts from the
  // next request on, never for part of this one.
  const tervalis::FilterSettings& settings = tervalis::FilterRequest::Of(context)->Settings();
  const CHeadersAndIISVariables* variables = VariablesOf(context);
  bool result = true;
  std::string address, userAgent, host, explicitUser;
  // Name and SID start from what the context already holds; a name found there makes step 4
  // unnecessary, while an explicit logon in step 3 can still replace it.
  std::string userName(context->m_strUserName.View());
  std::string sid(context->m_strUserSID.View());

  // 1. The client's address: what a trusted front end forwarded, else the connection's own.
  std::string remote;
  // A missing REMOTE_ADDR can never count as trusted, so the forwarded headers are then ignored
  // and the step fails below. For a trusted peer with the setting at 0, X-Forwarded-For is passed
  // over, X-Remote-Client-IP is tried, and an empty value there leads back to the peer's own
  // address.
  const bool haveRemote = tervalis::LookupVariable(variables, "REMOTE_ADDR", remote);
  const bool trusted = haveRemote && IsTrustedFrontEnd(remote);
  std::int32_t forwarded = 0;
  const bool haveForwarded = settings.ReadItem(tervalis::item::kForwardedAddress, forwarded);
  if (trusted && haveForwarded && forwarded != 0) tervalis::LookupVariable(variables, "HTTP_X_Forwarded_For", address);
  if (trusted && address.empty()) tervalis::LookupVariable(variables, "HTTP_X_Remote_Client_IP", address);
  if (address.empty()) {
    address = remote;
    if (!haveRemote) {
      LogPrint("DetectCriteria couldn't get REMOTE_ADDR");
      result = false;
    }
  }

  // 2. The user agent.
  if (result && !tervalis::LookupVariable(variables, "HTTP_USER_AGENT", userAgent)) {
    LogPrint("DetectCriteria couldn't get HTTP_USER_AGENT");
    // A request without a user agent gets no criterion, even if the user could be named.
    result = false;
  }

  if (result) {
    // 3. The mailbox an explicit logon names decides the user.
    tervalis::LookupVariable(variables, "HTTP_X_OWA_EXPLICITLOGONUSER", explicitUser);
    // The header holds a mailbox's SMTP address, which the directory turns into an account name.
    // When the lookup fails, the name from the context stays, and if that is empty too step 4
    // decides.
    if (!explicitUser.empty()) {
      CADUserConfig config;
      config.m_nConfigType = settings.criteria.lookupMode;
      config.SetUserFilter(explicitUser, kLookupBySmtp);
      std::string account;
      if (SUCCEEDED(config.GetProperty("sAMAccountName", account))) userName = account;
    }

    // 4. Else the impersonated user, else what the web server says.
    if (userName.empty()) {
      std::string user, domain, threadSid;
      // Returns 0 on success. As the thread carries the user's token, this is the authenticated
      // user and not the process account, and it supplies the SID together with the name.
      if (GetThreadUser(user, domain, threadSid) == 0) {
        userName = ComposeLogonUser(domain, user);
        sid = threadSid;
      } else {
        std::string value;
        bool read = false;
        // The first non-empty variable wins, and read tells only about the last one tried. If all
        // three are empty but REMOTE_USER could be read, the request goes on with an empty user
        // name; if that last read failed, the step fails.
        for (const char* name : {"LOGON_USER", "AUTH_USER", "REMOTE_USER"}) {
          value.clear();
          read = GetIISVariable(pfc, m_dwNotificationType, name, value, authInfo);
          if (!value.empty()) break;
        }
        if (value.empty()) {
          LogPrint("DetectCriteria couldn't get a non empty LOGON_USER/AUTH_USER/REMOTE_USER");
          std::string authType;
          // Fetched for the trace only; the authentication type has no effect on the result.
          const bool typed = GetIISVariable(pfc, m_dwNotificationType, "AUTH_TYPE", authType, authInfo);
          LogPrint("DetectCriteria AUTH_TYPE %s. %s", typed ? "SUCCEEDED" : "FAILED", authType.c_str());
        }
        userName = value;
        if (!read) {
          LogPrint("DetectCriteria couldn't get LOGON_USER");
          result = false;
        }
      }
    }
  }

  // 5. The host.
  if (result && !GetIISVariable(pfc, m_dwNotificationType, "HTTP_HOST", host, authInfo)) {
    LogPrint("DetectCriteria couldn't get HTTP_HOST");
    result = false;
  }

  // 6. What is known of the user goes to the workers, whatever follows.
  if (!userName.empty()) {
    context->m_strUserName.Assign(userName);
    AddVariable(context, "ZB_USERNAME", userName);
  }
  if (!sid.empty()) {
    context->m_strUserSID.Assign(sid);
    AddVariable(context, "ZB_USERSID", sid);
  }
  // Failures from steps 1 to 5 are held back to this point so that the name and SID are stored
  // first.
  if (!result) return false;

  // 7. The criteria, as the impersonated user.
  std::int32_t bypass = 0;
  const bool chosen = CHandleCriteriaSettings::GetCriteriaID(settings, context->m_nCriteriaID, address, userName,
                                                             userAgent, host, explicitUser, sid, bypass);
  // Tested before the result of the evaluation, so a by-passed user's request is left alone even
  // when no criterion was chosen. When one was chosen, it is still copied and written below.
  if (bypass != 0) {
    tervalis::FilterRequest::Of(context)->LeaveAlone("the user is on the by-pass list");
    LogPrint("DetectCriteria ByPassZorbane for user %s, SID %s", userName.c_str(), sid.c_str());
  }
  if (!chosen) return false;

  // 8. The criterion goes to the workers and on the request.
  CopyCriterionToRecords(context);
  // Signed decimal: a negative criterion keeps its "-".
  const std::string text = std::to_string(context->m_nCriteriaID);
  // The name includes its colon, as the ISAPI header functions expect.
  if (tervalis::SetHeader(pfc, authInfo, "ZB_CRITERIA:", &text)) {
    LogPrint("Criteria header ZB_CRITERIA: was set to %s", text.c_str());
    return true;
  }
  const DWORD error = GetLastError();
  LogPrintError(error, "Criteria failed to set Header");
  // The context and the records already hold the criterion here; the false result still keeps the
  // workers from being called for this notification.
  return false;
}

// Makes all its checks before the first write, so a refused request leaves the context and the
// records as they were.
bool CAuthCompleteNotification::ReadProxyCriteria(CFilterContext* context) {
  if (context == nullptr) return false;
  const CHeadersAndIISVariables* variables = VariablesOf(context);
  std::string criterion;
  if (!tervalis::LookupVariable(variables, "ZB_CRITERIA", criterion) || criterion.empty()) return false;
  // Only a trusted front end speaks for another server's choice, and only for a user it names.
  std::string remote, proxySid;
  tervalis::LookupVariable(variables, "REMOTE_ADDR", remote);
  tervalis::LookupVariable(variables, "X-OWA-ProxySid", proxySid);
  platform::security::Sid parsed;
  // The parsed SID serves only as a test of the format; what is stored below is the text as
  // received.
  if (!IsTrustedFrontEnd(remote) || proxySid.empty() || !platform::security::Sid::Parse(proxySid, parsed)) {
    LogPrint("ReadProxyCriteria ZB_CRITERIA %s ignored: from %s, proxy SID <%s>", criterion.c_str(), remote.c_str(),
             proxySid.c_str());
    return false;
  }
  // The text must not be empty, but need not be a clean number: "7;x" gives 7, and text without
  // leading digits gives criterion 0.
  context->m_nCriteriaID = LeadingDecimal(criterion);
  context->m_strUserSID.Assign(proxySid);
  AddVariable(context, "ZB_USERSID", proxySid);
  CopyCriterionToRecords(context);
  return true;
}

// Also called when no token was set, as after a failed ImpersonateUser or at the end of a proxied
// request. The result is 0 in every case and carries no information.
DWORD CAuthCompleteNotification::RevertUser(CFilterContext* context) {
  if (context == nullptr) return 0;
  // The token is the web server's: it is let go of, never closed. A revert that fails ends the
  // process (the thread would serve the next request as this user), after a trace naming the
  // token and an error event.
  tervalis::FilterRequest::Of(context)->EndImpersonation();
  return 0;
}

bool CAuthCompleteNotification::HandleUserOptionsChange(CFilterContext* context) {
  bool result = true;
  if (EqualsNoCase(Variable(context, "HTTP_METHOD"), "POST")) {
    // Two forms count as a save: ae=Options, or ns=Options on an ev.owa address whose ev value
    // begins with "Save". rfind with position 0 tries the start only, so "SaveOptions" matches and
    // "AutoSave" does not; ci_string makes the comparison ignore case.
    const bool save = EqualsNoCase(QueryParameter(context, "ae"), "Options") ||
                      (EqualsNoCase(QueryParameter(context, "ns"), "Options") &&
                       ci_string(Variable(context, "URL").c_str()).find("ev.owa") != ci_string::npos &&
                       ci_string(QueryParameter(context, "ev").c_str()).rfind("Save", 0) == 0);
    if (save) {
      LogPrint("[CAuthCompleteNotification::HandleUserOptionsChange] found save command");
      // Without a user name there is no cache entry to pick, and the method still returns true.
      if (!context->m_strUserName.Empty()) {
        LogPrint("[CAuthCompleteNotification::HandleUserOptionsChange] invalidate user cache");
        ci_string user(context->m_strUserName.CStr());
        result = GetTervalisGeneralSettings()->InvalidateADUserCache(user);
      }
    }
  }
  LogPrint("[CAuthCompleteNotification::HandleUserOptionsChange] returned %s", result ? "True" : "False");
  return result;
}

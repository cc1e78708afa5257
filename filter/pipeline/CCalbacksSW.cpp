/*
 * Implements the functions through which a service worker calls back into the filter: writing to
 * the client, submitting buffer commands, tracing, and reading, storing or refreshing custom
 * properties. CreateCallbackTable makes a table with tracing in it, and SetCallbacks fills in
 * further slots according to the notification type. The callbacks that act for a request receive
 * the worker's record and take the web server's context, the user, the collected variables and the
 * session ID from it. Property calls work on copies of the record's property records, which are
 * then written back. Failures reach the worker as return values, since the callbacks are noexcept.
 */
#include "filter/pipeline/CCalbacksSW.h"

#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/ItemIds.h"
#include "platform/config/EwsAddress.h"
#include "platform/text/ci_string.h"
#include "platform/win32/LastError.h"

namespace {


// The value of the record's collected variable `name`; empty when there is none.
std::string Variable(const CDLLContext* record, std::string_view name) {
  return tervalis::CollectedVariableOf(record->m_HeadersAndVariables.Get(), name);
}

// The settings `record`'s request reads: the snapshot its pre-processing took. The record's
// context is its request's (a property call comes only for a user, so it has one).
const tervalis::FilterSettings& RequestSettings(const CDLLContext* record) {
  return tervalis::FilterRequest::Of(record->m_pFilterContext)->Settings();
}

// The request's user name, from the record's filter context; empty when there is none.
std::string UserName(const CDLLContext* record) {
  // A record without a filter context looks like one without a user, and the property calls then
  // skip their work.
  const CFilterContext* context = record->m_pFilterContext;
  return context != nullptr ? std::string(context->m_strUserName.View()) : std::string();
}

// The record's property records as the property operations take them.
tervalis::CustomPropertyList ToPropertyList(const SwList<CCustomPropertyRecord>& records) {
  tervalis::CustomPropertyList list;
  list.reserve(records.Size());
  for (const CCustomPropertyRecord& r : records) {
    tervalis::CustomProperty p;
    p.SWID = r.m_dwSWID;
    p.Type = r.m_nType;
    p.ItemID = r.m_dwItemID;
    p.Value = std::string(r.m_strValue.View());
    p.GUID = std::string(r.m_strGUID.View());
    p.PropertyName = std::string(r.m_strPropertyName.View());
    p.Updated = r.m_bUpdated;
    list.push_back(std::move(p));
  }
  return list;
}

// Replaces the record's property records by `list`. The new records are built apart and swapped
// in whole: when memory runs out the records stay as they were and the result is false.
bool FromPropertyList(const tervalis::CustomPropertyList& list, SwList<CCustomPropertyRecord>& records) {
  SwList<CCustomPropertyRecord> built;
  for (const tervalis::CustomProperty& p : list) {
    // Returning early is harmless to the caller's list: the partly filled `built` is released on
    // the way out and `records` has not been touched yet.
    CCustomPropertyRecord* r = tervalis::SwListAppend(built);
    if (r == nullptr) return false;
    r->m_dwSWID = p.SWID;
    r->m_nType = p.Type;
    r->m_dwItemID = p.ItemID;
    r->m_bUpdated = p.Updated;
    if (!r->m_strValue.Assign(p.Value) || !r->m_strGUID.Assign(p.GUID) ||
        !r->m_strPropertyName.Assign(p.PropertyName)) {
      return false;
    }
  }
  // The three pointers describe one list and must change hands together; swapping just some of
  // them would leave both lists pointing into each other's records.
  std::swap(built.m_pFirst, records.m_pFirst);
  std::swap(built.m_pLast, records.m_pLast);
  std::swap(built.m_pEnd, records.m_pEnd);
  return true;  // `built` frees the old records
}

// Runs a property operation over copies of the record's property records and writes the
// result back into them, as if it had worked on the records themselves.
template <class Operation>
bool OnRecords(CDLLContext* record, Operation&& operation) {
  // The copies are written back even when the operation returns false, so changes it made before
  // failing are kept. When it throws, the write-back is not reached, the records stay as they were
  // and the exception goes on to the calling callback's catch.
  tervalis::CustomPropertyList list = ToPropertyList(record->m_CustomProperties);
  const bool result = std::forward<Operation>(operation)(list);
  if (!FromPropertyList(list, record->m_CustomProperties)) {
    LogPrint("CCalbacksSW could not keep the custom properties: out of memory");
    return false;
  }
  return result;
}

}  // namespace

BOOL CCalbacksSW::WorkerWriteClient(CDLLContext* record, void* buffer, DWORD* byteCount) noexcept {
  LogPrint("CCalbacksSW::WorkerWriteClient start");
  BOOL result = FALSE;
  HTTP_FILTER_CONTEXT* pfc = record != nullptr ? record->m_pfc : nullptr;
  if (pfc == nullptr || pfc->WriteClient == nullptr) {
    LogPrint("CCalbacksSW::WorkerWriteClient Did not execute WriteClient because pfc is null");
  } else if (byteCount == nullptr) {
    LogPrint("CCalbacksSW::WorkerWriteClient Did not execute WriteClient because the byte count is null");
  } else {
    // byteCount goes in as the number of bytes to send and comes back as the number sent, which is
    // why a null pointer was turned away above. The failure line below reads it again after the
    // call.
    result = pfc->WriteClient(pfc, buffer, byteCount, 0);
    if (!result) {
      // The addresses are traced as their low 32 bits, as the line has always shown them.
      LogPrintError(GetLastError(), "CCalbacksSW::WorkerWriteClient Did a WriteClient with pfc=%08X buffer=%08X bytes=%d result=%s",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pfc)),
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(buffer)), static_cast<int>(*byteCount),
                    "fail");
    }
  }
  LogPrint("CCalbacksSW::WorkerWriteClient ends");
  return result;
}

DWORD CCalbacksSW::WorkerSubmitBufferCommands(CDLLContext* record, CBufferInstructionList* list) noexcept {
  LogPrint("CCalbacksSW::WorkerSubmitBufferCommands start");
  // This value stands unless the merge is reached: a null record, a record without a web server
  // context, a request without a filter context or instruction list, and a null `list` all return
  // it.
  DWORD result = SW_RESULT_INVALID_DATA;
  // The request is the one the web server hands with this notification, not whatever the
  // record's own filter-context field holds.
  HTTP_FILTER_CONTEXT* pfc = record != nullptr ? record->m_pfc : nullptr;
  auto* context = pfc != nullptr ? static_cast<CFilterContext*>(pfc->pFilterContext) : nullptr;
  if (context != nullptr && list != nullptr && context->m_pcobBufferInstructionList) {
    try {
      // Merge may allocate, and no exception may leave a noexcept callback, so running out of
      // memory becomes a result code of its own.
      result = context->m_pcobBufferInstructionList->Merge(list);
    } catch (const std::bad_alloc&) {
      LogPrint("CCalbacksSW::WorkerSubmitBufferCommands out of memory");
      result = SW_RESULT_OUT_OF_MEMORY;
    }
  }
  LogPrint("CCalbacksSW::WorkerSubmitBufferCommands ends");
  return result;
}

void CCalbacksSW::WorkerTrace(const char* text) noexcept {
  // The text is passed as an argument and not as the format, so a percent sign in a worker's text
  // is printed and not interpreted.
  if (text != nullptr) LogPrint("%s", text);
}

// The address in the request's settings wins; the platform's address is asked for when that item
// is empty. The result can still be empty, which WorkerGetProperty checks for.
std::string CCalbacksSW::GetEwsURL(const tervalis::FilterSettings& settings) {
  std::string url;
  settings.ReadItem(tervalis::item::kEwsUrl, url);
  if (url.empty()) url = platform::config::EwsAddress();
  return url;
}

bool CCalbacksSW::WorkerGetProperty(CDLLContext* record, DWORD propertyId, bool refresh) noexcept {
  LogPrint("CCalbacksSW::WorkerGetProperty start ID: %d, Refresh: %d", static_cast<int>(propertyId), refresh ? 1 : 0);
  if (record == nullptr) {
    LogPrint("CCalbacksSW::WorkerGetProperty ends ID %d, %d", static_cast<int>(propertyId), 0);
    return false;
  }
  // A failed refresh ends the call before the record's properties are read or changed.
  if (refresh && !WorkerRefreshProperty(record, propertyId)) {
    LogPrint("CCalbacksSW::WorkerGetProperty ends ID %d, %d", static_cast<int>(propertyId), 0);
    return false;
  }
  bool result = false;
  try {
    std::string user = UserName(record);
    const std::string authType = Variable(record, "AUTH_TYPE");
    // A request without a user counts as success, with the records left as they are. The test also
    // protects RequestSettings in the other branch: it follows the record's filter context without
    // a null check, and a non-empty user name proves that there is one.
    if (user.empty()) {
      LogPrint("WorkerGetProperty got an empty UserName %d", static_cast<int>(propertyId));
      result = true;
    } else {
      const std::string url = GetEwsURL(RequestSettings(record));
      LogPrint("EWS URL is %s", url.c_str());
      // The session ID has to be looked up before it is copied into `session` below; GetSessionID
      // stores it in the record, so later property calls with this record find it there.
      if (record->m_strSessionID.Empty()) GetSessionID(record);
      if (url.empty()) {
        // Nothing can be read without an address; the records stay as they were.
        LogPrint("CCalbacksSW::WorkerGetProperty no EWS URL for ID %d", static_cast<int>(propertyId));
      } else {
        const std::string mailbox = Variable(record, "HTTP_X_OWA_EXPLICITLOGONUSER");
        const std::string session(record->m_strSessionID.View());
        result = OnRecords(record, [&](tervalis::CustomPropertyList& list) {
          return GetTervalisGeneralSettings()->GetCustomProperties(user, list, url, session, propertyId, authType,
                                                                   mailbox);
        });
      }
    }
  } catch (...) {
    LogPrint("CCalbacksSW::WorkerGetProperty failed with an exception ID %d", static_cast<int>(propertyId));
    result = false;
  }
  LogPrint("CCalbacksSW::WorkerGetProperty ends ID %d, %d", static_cast<int>(propertyId), result ? 1 : 0);
  return result;
}

bool CCalbacksSW::WorkerSetProperty(CDLLContext* record, DWORD propertyId) noexcept {
  LogPrint("CCalbacksSW::WorkerSetProperty start %d", static_cast<int>(propertyId));
  // This is the answer when there is no user: true for a record with nothing to store, false for a
  // null record. A null record also gives an empty user name, so the block below can use `record`
  // without another check.
  bool result = record != nullptr;
  try {
    std::string user = record != nullptr ? UserName(record) : std::string();
    if (!user.empty()) {
      const std::string authType = Variable(record, "AUTH_TYPE");
      if (record->m_strSessionID.Empty()) GetSessionID(record);
      const std::string url = GetEwsURL(RequestSettings(record));
      LogPrint("EWS URL is %s", url.c_str());
      const std::string mailbox = Variable(record, "HTTP_X_OWA_EXPLICITLOGONUSER");
      const std::string session(record->m_strSessionID.View());
      result = OnRecords(record, [&](tervalis::CustomPropertyList& list) {
        return GetTervalisGeneralSettings()->SetCustomProperties(user, list, url, session, propertyId, authType,
                                                                 mailbox);
      });
    }
  } catch (...) {
    LogPrint("CCalbacksSW::WorkerSetProperty failed with an exception ID %d", static_cast<int>(propertyId));
    result = false;
  }
  LogPrint("CCalbacksSW::WorkerSetProperty ends ID %d", static_cast<int>(propertyId));
  return result;
}

bool CCalbacksSW::WorkerRefreshProperty(CDLLContext* record, DWORD propertyId) noexcept {
  LogPrint("CCalbacksSW::WorkerRefreshProperty start ID: %d", static_cast<int>(propertyId));
  // As in WorkerSetProperty, a record without a user succeeds without any work. The refresh needs
  // just the user, the session and the property ID, so neither the EWS address nor the record's
  // property list takes part.
  bool result = record != nullptr;
  try {
    std::string user = record != nullptr ? UserName(record) : std::string();
    if (!user.empty()) {
      if (record->m_strSessionID.Empty()) GetSessionID(record);
      const std::string session(record->m_strSessionID.View());
      result = GetTervalisGeneralSettings()->RefreshCustomProperties(user, session, propertyId);
    }
  } catch (...) {
    LogPrint("CCalbacksSW::WorkerRefreshProperty failed with an exception ID %d", static_cast<int>(propertyId));
    result = false;
  }
  LogPrint("CCalbacksSW::WorkerGetProperty ends ID: %d %d", static_cast<int>(propertyId), result ? 1 : 0);
  return result;
}

// Finds a text that identifies the user's session and keeps it in the record. The sources are
// tried from the most to the least specific: the UserContext cookie, the sessionid cookie, the
// request's user name, then the server's logon variables. A request that offers none of them is
// anonymous and gets false.
bool CCalbacksSW::GetSessionID(CDLLContext* record) noexcept {
  LogPrint("CCalbacksSW::GetSessionID start");
  if (record == nullptr) {
    LogPrint("CCalbacksSW::GetSessionID ends");
    return false;
  }
  try {
    // An ID that was found once is kept, so the cookie is not searched again for the same record.
    // An anonymous request leaves it empty and goes through the search at each call.
    if (record->m_strSessionID.Empty()) {
      std::string session;
      const std::string cookieText = Variable(record, "HTTP_COOKIE");
      const ci_string cookie(cookieText.data(), cookieText.size());
      if (!cookie.empty()) {
        ci_string token = GetNextToken(cookie, "UserContext=", ";", 0);
        if (token.empty()) token = GetNextToken(cookie, "sessionid=", ";", 0);
        session.assign(token.data(), token.size());
      }
      if (session.empty()) session = UserName(record);
      if (session.empty()) {
        // The first variable with a value ends the loop: with LOGON_USER empty and AUTH_USER
        // "anna", the session becomes "anna" and REMOTE_USER is not read.
        for (const char* name : {"LOGON_USER", "AUTH_USER", "REMOTE_USER"}) {
          session = Variable(record, name);
          if (!session.empty()) break;
        }
        if (session.empty()) LogPrint("Anonymous request CCalbacksSW::GetSessionID no cockie or username");
      }
      record->m_strSessionID.Assign(session);
    }
  } catch (...) {
    LogPrint("CCalbacksSW::GetSessionID failed with an exception");
  }
  LogPrint("CCalbacksSW::GetSessionID ends");
  // The answer comes from what the record holds and not from what was found, so an exception
  // during the search also ends in false when no ID was stored.
  return !record->m_strSessionID.Empty();
}

// Tracing goes in here because it needs no record and suits any notification; SetCallbacks leaves
// that slot alone.
SwHandle<CFilterCallbackPrototypes> CCalbacksSW::CreateCallbackTable() {
  SwHandle<CFilterCallbackPrototypes> table(new CFilterCallbackPrototypes());
  table->WorkerTrace = &CCalbacksSW::WorkerTrace;
  return table;
}

// Changes the table in place. A slot that a case does not name keeps its value, so pointers set
// for one notification are still there at the next one if the same table is passed again.
void CCalbacksSW::SetCallbacks(CFilterCallbackPrototypes& table, DWORD notificationType) noexcept {
  switch (notificationType) {
    case SF_NOTIFY_PREPROC_HEADERS:
    case SF_NOTIFY_SEND_RESPONSE:
      table.WorkerWriteClient = &CCalbacksSW::WorkerWriteClient;
      break;
    case SF_NOTIFY_AUTH_COMPLETE:
      table.WorkerSubmitBufferCommands = &CCalbacksSW::WorkerSubmitBufferCommands;
      table.WorkerWriteClient = &CCalbacksSW::WorkerWriteClient;
      table.WorkerGetProperty = &CCalbacksSW::WorkerGetProperty;
      table.WorkerSetProperty = &CCalbacksSW::WorkerSetProperty;
      table.WorkerRefreshProperty = &CCalbacksSW::WorkerRefreshProperty;
      break;
    case SF_NOTIFY_SEND_RAW_DATA:
      // During raw data a worker changes the output by submitting buffer commands, and the
      // property calls stay available to it.
      table.WorkerSubmitBufferCommands = &CCalbacksSW::WorkerSubmitBufferCommands;
      table.WorkerGetProperty = &CCalbacksSW::WorkerGetProperty;
      table.WorkerSetProperty = &CCalbacksSW::WorkerSetProperty;
      table.WorkerRefreshProperty = &CCalbacksSW::WorkerRefreshProperty;
      // The slot is cleared explicitly because an earlier notification, such as
      // SF_NOTIFY_AUTH_COMPLETE, may have set it in this table; leaving the line out would keep
      // direct writes open to workers here.
      table.WorkerWriteClient = nullptr;
      break;
    // Other notification types add nothing and remove nothing.
    default:
      break;
  }
}

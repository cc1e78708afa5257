// The callbacks the filter offers its service workers through CFilterCallbackPrototypes
// (abi/ServiceWorker.h): writing to the client, submitting edits of the buffered response,
// tracing, and the user's custom properties, which the filter keeps in the user's mailbox
// through EWS with a per-user cache (CTervalisGeneralSettings).
//
// The callbacks keep no state of their own. They change only the worker's record (its property
// records and session ID) and, through WorkerSubmitBufferCommands, the request's instruction
// list. They run on the thread of the worker call, under that notification's identity, and
// are valid while the request's records exist. None throws back into the worker: a missing
// record, pfc, filter context or list gives the failure value (FALSE, false or 13).
//
// The EWS address the property callbacks use is settings item 38, else the "url" of the
// <ews> element of platform.xml; never one built from the request (its Host header or any
// other header would let a client choose where the filter sends the user's requests).
#pragma once

#include <string>

#include "abi/ServiceWorker.h"

namespace tervalis {
struct FilterSettings;
}  // namespace tervalis

class CCalbacksSW {
 public:
  // Sends *byteCount bytes at `buffer` to the client through the record's pfc (its WriteClient,
  // which updates *byteCount). FALSE without a record, pfc or byte count; a failed WriteClient
  // is traced with the system text of the last error and gives FALSE.
  static BOOL WorkerWriteClient(CDLLContext* record, void* buffer, DWORD* byteCount) noexcept;

  // Merges the worker's list into the request's instruction list (the instructions are shared,
  // the worker's list is unchanged). The request is the one of the record's pfc (its
  // pFilterContext), not the record's filter-context field. 0; 13 when the record, pfc, filter
  // context, the worker's list or the request's list is missing (the request's list exists only
  // once the whole response is being buffered, so a submission before that gets 13); 14 when
  // memory runs out.
  static DWORD WorkerSubmitBufferCommands(CDLLContext* record, CBufferInstructionList* list) noexcept;

  // One trace line holding `text` as it stands; nothing for null.
  static void WorkerTrace(const char* text) noexcept;

  // Fills the record's property records with the user's values (first refreshing the cached
  // value of `propertyId` when `refresh`). A request without a user name reads nothing and
  // gives true, the records as they were. False when the refresh fails, when there is no EWS
  // address, or when the property operation fails.
  static bool WorkerGetProperty(CDLLContext* record, DWORD propertyId, bool refresh) noexcept;
  // Writes the record's property records flagged updated to the user's mailbox and the cache.
  // True without a user name (nothing written); otherwise the property operation's result.
  static bool WorkerSetProperty(CDLLContext* record, DWORD propertyId) noexcept;
  // Drops `propertyId` from the user's cached values, so that the next read asks Exchange.
  // True without a user name; otherwise the property operation's result.
  static bool WorkerRefreshProperty(CDLLContext* record, DWORD propertyId) noexcept;

  // Fills the record's session ID when it is empty: the "UserContext=" value of the cookie
  // (names ignoring case, up to the next ";"), else its "sessionid=" value, else the filter
  // context's user name, else the first non-empty of LOGON_USER, AUTH_USER and REMOTE_USER.
  // True when the session ID is not empty afterwards. The session ID keys the user's entry in
  // the property cache; it is a secret and is never traced.
  static bool GetSessionID(CDLLContext* record) noexcept;

  // The EWS address of the property callbacks (see the top of this file), item 38 read of
  // `settings` (a request's snapshot); empty when neither is set.
  static std::string GetEwsURL(const tervalis::FilterSettings& settings);

  // A request's callback table as pre-processing creates it: WorkerTrace set, every other slot
  // null. std::bad_alloc when memory runs out.
  static SwHandle<CFilterCallbackPrototypes> CreateCallbackTable();
  // Sets the slots that the notification `notificationType` (SF_NOTIFY_*) offers, before its
  // worker calls; a slot it does not name keeps its value:
  //   pre-processing, send response: WorkerWriteClient;
  //   authentication complete: WorkerSubmitBufferCommands, WorkerWriteClient and the three
  //     property callbacks;
  //   send raw data: WorkerSubmitBufferCommands and the three property callbacks, and
  //     WorkerWriteClient set to null (the response is being buffered);
  //   any other: none.
  static void SetCallbacks(CFilterCallbackPrototypes& table, DWORD notificationType) noexcept;
};

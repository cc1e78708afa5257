/*
 * Builds the notification objects over the worker list and routes each web server notification to
 * the one that serves its type. Loading comes first, then MakeNotifications, and only then can
 * Dispatch find a target. The objects keep working on the list this class inherits, so Clear takes
 * them down before the workers.
 */
#include "filter/pipeline/CServiceWorkerHost.h"

#include "common/Log.h"
#include "filter/pipeline/CAuthCompleteNotification.h"
#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/CEndNotifications.h"
#include "filter/pipeline/CPreProcNotification.h"
#include "filter/pipeline/CSendRawDataNotification.h"
#include "filter/pipeline/CSendResponseNotification.h"
#include "filter/settings/CTervalisGeneralSettings.h"

bool LoadServiceWorkers(CServiceWorkerHost* host) {
  const bool result = LoadWorkerList(host);
  // Runs even when no worker was loaded, so the objects exist whatever the result; Dispatch turns
  // calls away by the empty list or the inactive flag.
  host->MakeNotifications();
  return result;
}

// Only the authentication complete object receives the callback table, so the table has to be
// filled before that object is made.
void CServiceWorkerHost::MakeNotifications() {
  // Every step has its own notification object: send response decides what is buffered and
  // makes the outbound context, send raw data buffers, un-chunks and rebuilds the response.
  tervalis::AuthCompleteCallbacks callbacks;
  callbacks.submitBufferCommands = &CCalbacksSW::WorkerSubmitBufferCommands;
  callbacks.writeClient = &CCalbacksSW::WorkerWriteClient;
  callbacks.getProperty = &CCalbacksSW::WorkerGetProperty;
  callbacks.setProperty = &CCalbacksSW::WorkerSetProperty;
  callbacks.refreshProperty = &CCalbacksSW::WorkerRefreshProperty;
  m_PreProc = new CPreProcNotification(this);
  m_AuthComplete = new CAuthCompleteNotification(this, callbacks);
  m_SendResponse = new CSendResponseNotification(this);
  m_SendRawData = new CSendRawDataNotification(this);
  m_EndOfRequest = new CEndOfRequestNotification(this);
  m_EndOfSession = new CEndOfSessionNotification(this);
}

// Matches one exact value, not a mask: two SF_NOTIFY flags combined fall through to null. The
// handle keeps ownership of the returned object.
CBaseNotification* CServiceWorkerHost::NotificationFor(DWORD notificationType) const {
  switch (notificationType) {
    case SF_NOTIFY_SEND_RESPONSE: return m_SendResponse.Get();
    case SF_NOTIFY_END_OF_REQUEST: return m_EndOfRequest.Get();
    case SF_NOTIFY_END_OF_NET_SESSION: return m_EndOfSession.Get();
    case SF_NOTIFY_SEND_RAW_DATA: return m_SendRawData.Get();
    case SF_NOTIFY_PREPROC_HEADERS: return m_PreProc.Get();
    case SF_NOTIFY_AUTH_COMPLETE: return m_AuthComplete.Get();
    default: return nullptr;
  }
}

DWORD CServiceWorkerHost::Dispatch(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* notification) {
  if (m_vecServiceWorkers.empty() || !m_bActive) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  CBaseNotification* target = NotificationFor(notificationType);
  if (target == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // The reload comes before Notify so that this step already sees changed settings. A failed
  // reload is only traced, and the request goes on.
  if (notificationType == SF_NOTIFY_AUTH_COMPLETE) {
    bool changed = false;
    if (!GetTervalisGeneralSettings()->ReloadSettings(changed)) LogPrint("Tervalis Refresh failed");
  }
  return target->Notify(pfc, notification);
}

// May run more than once: the exit handler calls it, and the destructor calls it again on handles
// already released and a list already empty.
void CServiceWorkerHost::Clear() {
  m_EndOfSession.Release();
  m_EndOfRequest.Release();
  m_SendRawData.Release();
  m_SendResponse.Release();
  m_AuthComplete.Release();
  m_PreProc.Release();
  ClearWorkers();
}

CServiceWorkerHost* GetServiceWorkerHost() {
  // Made on first use; cleared and freed at process exit, after the web server's last call.
  static CServiceWorkerHost host;
  return &host;
}

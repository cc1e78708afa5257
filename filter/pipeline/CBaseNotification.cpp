/*
 * Drives one web server notification through the service workers subscribed to it. Notify runs the
 * fixed sequence of pre-processing, worker calls and closing step, and derived notifications
 * override the parts they need. The steps communicate through the status in each worker's record:
 * the worker sets it, PostProcessNotification acts on it, and CheckAnyDLLsLeft uses it to see
 * whether anyone is still interested. That status outlives a single notification, so a worker that
 * opts out stays out of the later ones, except for the end of the request.
 */
#include "filter/pipeline/CBaseNotification.h"

#include <exception>
#include <string>

#include "common/Log.h"
#include "filter/pipeline/CServiceWorkerList.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/IISVariables.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/com/AtlException.h"
#include "platform/com/Unknown.h"
#include "platform/win32/LastError.h"

namespace tervalis {

// Hands out the slot and not the record, because SetServiceWorkerCallbacks takes the handle by
// reference. Null means that the worker has no slot in this request, or that there is no context.
SwHandle<CDLLContext>* FindDLLContext(CFilterContext* context, DWORD id) noexcept {
  return context != nullptr ? context->FindDLLContextSlot(id) : nullptr;
}

}  // namespace tervalis

namespace {

// The two statuses with which a worker is done with the request; CallServiceWorkers and
// CheckAnyDLLsLeft must agree on them, so both ask here.
bool Skips(DWORD status) { return status == IGNORE_REQUEST || status == REDIRECTED_REQUEST; }

// pFilterContext is the field ISAPI leaves to the filter for its own data; it is null until a
// context has been attached.
CFilterContext* ContextOf(HTTP_FILTER_CONTEXT* pfc) {
  return pfc != nullptr ? static_cast<CFilterContext*>(pfc->pFilterContext) : nullptr;
}

}  // namespace

DWORD CBaseNotification::Notify(HTTP_FILTER_CONTEXT* pfc, void* notification) {
  DWORD result = SF_STATUS_REQ_NEXT_NOTIFICATION;
  // On false neither the workers nor EndOfNotification run, so an override must undo its own work,
  // such as an impersonation, before it returns false. The web server gets whatever status that
  // override left in result.
  if (!PreProcessNotification(ContextOf(pfc), pfc, notification, &result)) return result;
  // Pre-processing may have made the context.
  CFilterContext* context = ContextOf(pfc);
  if (context == nullptr) {
    LogPrint("CBaseNotification::Notify got a NULL CFilterContext after PreProcessNotification");
    return result;
  }
  // This is the return value of the last worker called; EndOfNotification may still replace it.
  result = CallServiceWorkers(context, pfc, notification);
  EndOfNotification(context, pfc, notification, &result);
  return result;
}

// Leaves the status parameter alone, so after a refusal here Notify returns the one it started
// with and the web server goes on to the next notification.
bool CBaseNotification::PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT*, void*, DWORD*) {
  const tervalis::FilterRequest* request = tervalis::FilterRequest::Of(context);
  if (request == nullptr || !request->Proceeds()) return false;
  // Read from the workers list as loaded at start-up, not from the request's settings.
  if (context->m_bProxied && GetTervalisGeneralSettings()->m_bAllWorkersSkipProxy) return false;
  return true;
}

// Changes no callback; a notification that offers its workers more overrides this.
bool CBaseNotification::SetServiceWorkerCallbacks(CFilterContext*, SwHandle<CDLLContext>&) { return true; }

// Calls the workers in list order. Each one's return value replaces the one before, so the last
// worker called decides the status.
DWORD CBaseNotification::CallServiceWorkers(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification) {
  DWORD result = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (m_pHost == nullptr || m_pHost->m_vecServiceWorkers.empty() || context == nullptr) return result;
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();

  for (const auto& workerHandle : m_pHost->m_vecServiceWorkers) {
    CServiceWorkerDLLInfo* worker = workerHandle.Get();
    std::string progress = "Service Worker ID: ";
    // Declared outside the try so that the code after the handlers can reach it. It is still null
    // when the throw came before the record was found, and then nothing is marked.
    CDLLContext* record = nullptr;
    try {
      // The mask has one bit per notification type; a worker whose bit is clear is passed over
      // without touching its record.
      if (worker == nullptr || (worker->m_dwNotificationMask & m_dwNotificationType) == 0) continue;
      if (context->m_bProxied && worker->m_bSkipProxied) continue;
      SwHandle<CDLLContext>* found = tervalis::FindDLLContext(context, worker->m_dwID);
      if (found == nullptr) continue;
      record = found->Get();
      progress += std::to_string(record->m_dwServiceWorkerID);
      progress += " Notification Type: ";
      progress += ToDecimalString(m_dwNotificationType);
      // End of request reaches every subscribed worker, whatever its status.
      if (Skips(record->m_dwStatus) && m_dwNotificationType != SF_NOTIFY_END_OF_REQUEST) continue;

      // The record is all the worker receives, so type, filter context and notification data are
      // refreshed before every call. PostProcessNotification also reads the type from it.
      record->m_dwNotificationType = m_dwNotificationType;
      LogPrint("Calling Service Worker %s for %d notification.", worker->m_strName.c_str(),
               static_cast<int>(m_dwNotificationType));
      record->m_pfc = pfc;
      record->m_pNotification = notification;
      SetServiceWorkerCallbacks(context, *found);
      progress += " Call HttpFilterProc ";
      // A worker without a procedure leaves the previous result in place, and its record's status
      // is still evaluated below.
      result = worker->m_pfnHttpFilterProc != nullptr ? worker->m_pfnHttpFilterProc(record) : result;
      progress += " Call PostProcessNotification ";
      // True means the request is settled, so the workers further down the list are not called.
      if (PostProcessNotification(context, record, pfc)) break;
      // Jumps over the marking after the handlers; without it every worker that returned normally
      // would be set to IGNORE_REQUEST.
      continue;
    } catch (const platform::com::ComError& e) {
      const HRESULT hr = e.Error();
      LogPrintError(static_cast<DWORD>(hr), "BaseNotification::CallServiceWorkers got EXCEPTION HR 0x%x, %s %s",
                    static_cast<unsigned>(hr), e.what(), progress.c_str());
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "BaseNotification::CallServiceWorkers got COM EXCEPTION HR 0x%x, %s %s",
                               static_cast<unsigned>(hr), e.what(), progress.c_str());
    } catch (const platform::com::AtlException& e) {
      const HRESULT hr = e.Error();
      LogPrintError(static_cast<DWORD>(hr), "BaseNotification::CallServiceWorkers got ATL EXCEPTION  0x%x %s",
                    static_cast<unsigned>(hr), progress.c_str());
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "BaseNotification::CallServiceWorkers failed  ATL EXCEPTION 0x%x %s",
                               static_cast<unsigned>(hr), progress.c_str());
    } catch (const std::exception& e) {
      LogPrint("BaseNotification::CallServiceWorkers got STD EXCEPTION  %s %s", e.what(), progress.c_str());
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "BaseNotification::CallServiceWorkers failed  STD %s %s", e.what(),
                               progress.c_str());
    } catch (...) {
      LogPrint("BaseNotification::CallServiceWorkers got GENERAL EXCEPTION %s ", progress.c_str());
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "BaseNotification::CallServiceWorkers failed GE  %s",
                               progress.c_str());
    }
    // Only a throw gets here: the worker is left out for the rest of the request.
    if (record != nullptr) record->m_dwStatus = IGNORE_REQUEST;
  }
  return result;
}

// Turns the status a worker left in its record into an effect on the whole request. True stops the
// loop over the workers, false lets the next one run.
bool CBaseNotification::PostProcessNotification(CFilterContext* context, CDLLContext* record, HTTP_FILTER_CONTEXT* pfc) {
  const int id = static_cast<int>(record->m_dwServiceWorkerID);
  const int feature = static_cast<int>(record->m_dwFeature);
  const int type = static_cast<int>(record->m_dwNotificationType);
  switch (record->m_dwStatus) {
    case CONTROL_NONE:
      LogPrint("SW DLL %d returned status CONTROL_NONE, Feature %d, Notification %d", id, feature, type);
      return false;
    case IGNORE_REQUEST:
      LogPrint("SW DLL %d indicated to ignore request", id);
      return false;
    case REDIRECTED_REQUEST:
      LogPrint("SW DLL %d returned status REDIRECTED_REQUEST, Feature %d, Notification %d", id, feature, type);
      // Unlike IGNORE_REQUEST, which takes out just the one worker, a redirect settles the request
      // for all of them.
      tervalis::FilterRequest::Of(context)->LeaveAlone("a worker redirected it");
      return true;
    case REPLACE_BUFFER: {
      LogPrint("SW DLL %d returned status REPLACE_BUFFER, Feature %d, Notification %d", id, feature, type);
      tervalis::FilterRequest::Of(context)->AnsweredByWorker();
      // For raw response data the replacement is not written here, though the request counts as
      // answered all the same.
      if (m_dwNotificationType != SF_NOTIFY_SEND_RAW_DATA && pfc != nullptr && pfc->WriteClient != nullptr) {
        // WriteClient takes the length by pointer and may change it, so it gets a copy and the
        // record's count stays as the worker set it.
        DWORD length = record->m_cbReplacement;
        if (!pfc->WriteClient(pfc, record->m_pReplacement, &length, 0)) {
          const DWORD error = GetLastError();
          // A failed write is only traced; the request stays marked as answered and no further
          // worker is called.
          LogPrintError(error, "PostProcessNotification failed to WriteClient Error: %d", static_cast<int>(error));
        }
      }
      return true;
    }
    case COMPLETED_REQUEST:
      LogPrint("SW DLL %d returned status COMPLETED_REQUEST, Feature %d, Notification %d", id, feature, type);
      tervalis::FilterRequest::Of(context)->AnsweredByWorker();
      return true;
    // An unknown status has the same effect as CONTROL_NONE: the next worker gets its turn.
    default:
      LogPrint("SW DLL %d returned an UNDEFINED status, Feature %d, Notification %d", id, feature, type);
      return false;
  }
}

// An answered request overrides whatever the last worker returned. If it is unanswered but a
// subscribed worker is left, that worker result stands unchanged. The request record and result
// must both exist, which Notify ensures by calling this only after successful pre-processing.
bool CBaseNotification::EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT*, void*, DWORD* result) {
  tervalis::FilterRequest* request = tervalis::FilterRequest::Of(context);
  if (request->Answered()) {
    *result = SF_STATUS_REQ_FINISHED_KEEP_CONN;
  } else if (!CheckAnyDLLsLeft(context)) {
    request->LeaveAlone("no subscribed worker is left");
    *result = SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  return true;
}

// Looks only at workers subscribed to the current notification type; without a host, or with every
// such worker opted out or lacking a record, the answer is false.
bool CBaseNotification::CheckAnyDLLsLeft(CFilterContext* context) {
  bool left = false;
  if (m_pHost != nullptr) {
    for (const auto& worker : m_pHost->m_vecServiceWorkers) {
      if (!worker || (worker->m_dwNotificationMask & m_dwNotificationType) == 0) continue;
      SwHandle<CDLLContext>* record = tervalis::FindDLLContext(context, worker->m_dwID);
      if (record != nullptr && !Skips((*record)->m_dwStatus)) {
        left = true;
        break;
      }
    }
  }
  LogPrint("[CBaseNotification::CheckAnyDLLsLeft] Any DLLs left to notify? %s", left ? "TRUE" : "FALSE");
  return left;
}

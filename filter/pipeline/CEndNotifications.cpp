/*
 * Gates and closes the last two steps of a request. In both classes the pre-step answers true only
 * when the context still leads to a request, and the end step traces that context and then
 * finishes the request through pfc. A null context at the end step counts as success, with nothing
 * to finish.
 */
#include "filter/pipeline/CEndNotifications.h"

#include "common/Log.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

bool CEndOfRequestNotification::PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT*, void*, DWORD*) {
  // Whatever the request's stage and disposition: every worker that asked hears of its end.
  if (tervalis::FilterRequest::Of(context) == nullptr) {
    LogPrint("[CEndOfRequestNotification::PreProcessNotification] Context NULL, do nothing.");
    return false;
  }
  return true;
}

// CEndOfSessionNotification does not override this, so both steps share the answer.
bool CEndOfRequestNotification::PostProcessNotification(CFilterContext*, CDLLContext*, HTTP_FILTER_CONTEXT*) {
  return false;
}

bool CEndOfRequestNotification::EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void*, DWORD*) {
  if (context == nullptr) return true;
  // The trace has to come before Finish: it reads the user name out of the context, which Finish
  // lets go of.
  LogPrint("CEndOfRequestNotification::EndOfNotification User: %s Context pointer <0x%p> initialized to NULL.",
           context->m_strUserName.CStr(), static_cast<void*>(context));
  tervalis::FilterRequest::Finish(pfc, "end of request");
  return true;
}

bool CEndOfSessionNotification::PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT*, void*, DWORD*) {
  if (tervalis::FilterRequest::Of(context) == nullptr) {
    LogPrint("[CLogNotification::PreProcessNotification] Context NULL, do nothing.");
    return false;
  }
  return true;
}

bool CEndOfSessionNotification::EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void*, DWORD*) {
  // Null is the ordinary case once end of request has run, because its Finish left the
  // connection's pointer null.
  if (context == nullptr) return true;
  LogPrint("CEndOfSessionNotification::EndOfNotification User: %s Context pointer <0x%p> initialized to NULL.",
           context->m_strUserName.CStr(), static_cast<void*>(context));
  // End of request normally finished it; a connection that closed before its request ended did not.
  tervalis::FilterRequest::Finish(pfc, "end of net session");
  return true;
}

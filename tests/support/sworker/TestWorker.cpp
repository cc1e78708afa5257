// A service worker for the filter's host tests, built only from the public worker header.
// Built several times under different names (QD_TEST_WORKER_NAME); each copy asks for the
// notifications in QD_TEST_WORKER_FLAGS and, at every call, writes its name to the client
// through pfc->WriteClient, so a test sees which workers ran and in what order. The copy built
// with QD_TEST_WORKER_NO_TERMINATE lacks the TerminateFilter export; the one built with
// QD_TEST_WORKER_REFUSES fills its version record but answers FALSE.
#include "abi/ServiceWorker.h"

#include <cstring>

namespace {

const char kName[] = QD_TEST_WORKER_NAME;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFlags = QD_TEST_WORKER_FLAGS;
  version->dwFilterVersion = 1;
  std::strncpy(version->lpszFilterDesc, kName, SF_MAX_FILTER_DESC_LEN - 1);
#ifdef QD_TEST_WORKER_REFUSES
  return FALSE;
#else
  return TRUE;
#endif
}

__attribute__((visibility("default"))) DWORD HttpFilterProc(CDLLContext* context) {
  HTTP_FILTER_CONTEXT* pfc = context->m_pfc;
  if (pfc != nullptr && pfc->WriteClient != nullptr) {
    DWORD length = static_cast<DWORD>(sizeof(kName) - 1);
    pfc->WriteClient(pfc, const_cast<char*>(kName), &length, 0);
  }
  context->m_dwStatus = CONTROL_NONE;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

#ifndef QD_TEST_WORKER_NO_TERMINATE
__attribute__((visibility("default"))) BOOL TerminateFilter(DWORD) { return TRUE; }
#endif

}  // extern "C"

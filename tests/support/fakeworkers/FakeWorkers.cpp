/*
 * Builds by hand what the filter's notification code works on: workers in the host's list, a
 * request bound to a connection, and that request's records. A record names its worker only by id,
 * so AddWorkerRecords must get the ids given to AddFakeWorker. StartRequest reads the global
 * settings object through its pointer, so that object must exist first.
 */
#include "tests/support/fakeworkers/FakeWorkers.h"

#include "filter/pipeline/FilterRequest.h"
#include "filter/settings/CTervalisGeneralSettings.h"

#include "filter/pipeline/SwRecords.h"

namespace quodeck::test::filter {

CServiceWorkerDLLInfo& AddFakeWorker(CServiceWorkerHost& host, DWORD id, const std::string& name, DWORD mask,
                                     PFN_SW_HTTPFILTERPROC proc, bool skipProxied) {
  CSmartHandle<CServiceWorkerDLLInfo*> worker(new CServiceWorkerDLLInfo("", 1, id));
  worker->m_strName = name;
  worker->m_dwNotificationMask = mask;
  worker->m_bEnabled = true;
  worker->m_bSkipProxied = skipProxied;
  worker->m_pfnHttpFilterProc = proc;
  host.m_vecServiceWorkers.push_back(worker);
  // The reference is to the worker object itself, not to its place in the vector, so adding
  // further workers does not move it.
  return *worker.Get();
}

void AddWorkerRecords(CFilterContext& context, std::initializer_list<DWORD> ids,
                      const SwHandle<CFilterCallbackPrototypes>& callbacks,
                      const SwHandle<CHeadersAndIISVariables>& variables) {
  for (DWORD id : ids) {
    // The slot is filled completely before the next append, so no slot pointer is used after the
    // list has grown.
    SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context.m_DLLContexts);
    *slot = SwHandle<CDLLContext>(new CDLLContext());
    (*slot)->m_dwServiceWorkerID = id;
    (*slot)->m_Callbacks = callbacks;
    (*slot)->m_HeadersAndVariables = variables;
    (*slot)->m_pFilterContext = &context;
  }
}

CFilterContext& StartRequest(HTTP_FILTER_CONTEXT& pfc) {
  return *tervalis::FilterRequest::Adopt(
      &pfc, tervalis::FilterRequest::Make(GetTervalisGeneralSettings()->m_Handle.Snapshot()));
}

void EndRequest(HTTP_FILTER_CONTEXT& pfc) { tervalis::FilterRequest::Finish(&pfc, "the test's end"); }

}  // namespace quodeck::test::filter

// Service workers joined to the filter's host by hand, as if their libraries had been loaded,
// and the records a request holds for them, for the tests of the notifications: no library,
// no settings file, the worker's answer a function of the test.
#pragma once

#include <initializer_list>
#include <string>

#include "abi/ServiceWorker.h"
#include "filter/pipeline/CServiceWorkerDLLInfo.h"
#include "filter/pipeline/CServiceWorkerHost.h"

namespace quodeck::test::filter {

// Adds worker `id` to `host`: enabled, named `name`, asking for the notifications of `mask`,
// answered by `proc`; `skipProxied` as its settings would set it (the settings' default: true).
CServiceWorkerDLLInfo& AddFakeWorker(CServiceWorkerHost& host, DWORD id, const std::string& name, DWORD mask,
                                     PFN_SW_HTTPFILTERPROC proc, bool skipProxied = true);

// Adds one record per worker of `ids` to `context`, as pre-processing makes them: each sharing
// `callbacks` and `variables` and pointing back at the context.
void AddWorkerRecords(CFilterContext& context, std::initializer_list<DWORD> ids,
                      const SwHandle<CFilterCallbackPrototypes>& callbacks,
                      const SwHandle<CHeadersAndIISVariables>& variables);

// A request as pre-processing hands it to the connection (tervalis::FilterRequest), reading the
// settings in force: pfc.pFilterContext becomes its record, which is returned. Only
// FilterRequest::Finish (EndRequest) releases it.
CFilterContext& StartRequest(HTTP_FILTER_CONTEXT& pfc);
// Finishes the request of `pfc`, when it has one.
void EndRequest(HTTP_FILTER_CONTEXT& pfc);

}  // namespace quodeck::test::filter

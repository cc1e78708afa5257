// RequestsHost: what the request side (CExtensionRequests) needs of the extension object, and
// nothing more: the two conversion pools a request is posted to and the framework's end of a
// request. CQuodeckExtension implements it; the request side never sees the rest of the
// extension (the retrieve jobs get the pipeline's services, PipelineServices, beside it).
#pragma once

#include <cstdint>

#include "abi/RequestFramework.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class RequestsHost {
 public:
  // Posts `request` to the fast (1) or the slow (2; any other number: the fast) pool:
  // ERROR_SUCCESS or the post's error (the pool did not take it).
  virtual DWORD PostToConversionPool(std::int32_t queue, FrameworkRequest* request) = 0;
  // The framework's end of `request` (CIsapiExtension::EndRequest): its status answered when it
  // is no 200 and nothing was sent, the record freed, and the web server told the session is
  // done when `endSession`. The request is not touched afterwards.
  virtual void EndFrameworkRequest(FrameworkRequest* request, DWORD status, DWORD subStatus, bool endSession) = 0;

 protected:
  ~RequestsHost() = default;
};

}  // namespace quodeck::extension

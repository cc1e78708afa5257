// The notice a handler gives its extension just before it answers a view with an error page of
// its own and ends the request as a success: the extension lets go at once of every mark that
// the view is being converted (its id in the map of commands), as it does itself before each
// error it answers. The user may press Retry the moment the page arrives, and the retry must
// find the document free, not "already being converted". An extension offers it through the
// request's service provider (the service id and the interface id are both IViewFailing::IID);
// where it is not offered the marks go when the request is freed.
#pragma once

#include "abi/RequestInfo.h"
#include "platform/com/Unknown.h"

class IViewFailing : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x01A4A270, 0x5F76, 0x4197, {0x8A, 0x4C, 0x99, 0x57, 0xA2, 0xD0, 0xCD, 0xC9}};

  // `request` (the handler's own, still in its hands) is about to be answered with an error:
  // only the entry its own context put in the map of commands leaves it, never a newer
  // request's under the same id. S_OK; E_POINTER for a null request. Any thread; once or more.
  virtual HRESULT ViewFailing(RequestInfo* request) = 0;
};

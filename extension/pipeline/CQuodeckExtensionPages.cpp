// CQuodeckExtension's response page answer (ReturnResponse2).
#include <new>
#include <string>

#include "common/CByteBuffer.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/ResponsePage.h"
#include "extension/pipeline/CQuodeckExtension.h"

namespace quodeck::extension {

// Builds an error page in memory and sends it to the web server with status 200; the error number
// goes to the page builder and the log, not into the HTTP status. The request is not completed
// here, so a queueing caller still has to do that afterwards. The result tells only whether there
// was a request: a page that could not be built is logged and still returns true.
bool CQuodeckExtension::ReturnResponse2(RequestInfo* request, std::int32_t error, const std::string& language,
                                        std::int32_t settingsSetId, std::int32_t engineId, const std::string& url,
                                        bool popup, const std::string& reason) {
  if (request == nullptr) {
    LogPrint(" Return Response2 ERROR null RequestInfo");
    return false;
  }
  std::string pageNumber = "0";
  // fetch_add gives the value before the increment, so a counter at 7 yields page number 8 and
  // concurrent answers get different numbers.
  if (m_bResponseCounter) pageNumber = std::to_string(m_nPageCounter.fetch_add(1) + 1);

  EXTENSION_CONTROL_BLOCK* ecb = request->base.pECB;
  const char* query = ecb != nullptr ? ecb->lpszQueryString : nullptr;
  const std::string traced = query != nullptr ? RedactSecretParameters(query) : std::string("NULL");
  LogPrint("[Return Response2] Begins.  URL <%s> Status <%d> SubError <%d> Pointer %p", traced.c_str(), 200, error,
           static_cast<void*>(request));

  ResponsePage page(error, language, settingsSetId, engineId, url, popup, reason);
  page.m_bShowCounter = m_bResponseCounter;
  bool built = false;
  try {
    CByteBuffer answer;
    built = page.BuildPage(answer, request, pageNumber);
    if (built) {
      const char* text = answer.Terminate();
      // The page carries the requester's cadata cookie: the log gets it masked.
      LogPrint("[Return Response] Send what we got.  buffer=%s", MaskedForLog(text).c_str());
      if (ecb != nullptr && ecb->ServerSupportFunction != nullptr) {
        // The server call takes a writable buffer for the status line, hence a local array rather
        // than a literal.
        char status[] = "200 OK";
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                   reinterpret_cast<DWORD*>(const_cast<char*>(text)));
      }
    }
  } catch (const std::bad_alloc&) {
    LogPrint("[Return Response2] no memory left for the page of error %d", error);
    built = false;
  }
  LogPrint("[Return Response2] fRet = %d", built ? 1 : 0);
  return true;
}

}  // namespace quodeck::extension

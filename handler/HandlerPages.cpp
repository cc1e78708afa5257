// What the handler sends: headers, the failure and error pages, the password prompt and the
// stencil's six tags.
#include "handler/CQuodeckHandler.h"

void CQuodeckHandler::SetResponseHeaders() {}
HTTP_CODE CQuodeckHandler::SendError(const char*) { return HTTP_FAIL_NO_PROCESS; }
void CQuodeckHandler::BuildErrorPage(std::int32_t, std::int32_t) {}
bool CQuodeckHandler::BuildPasswordPage(const std::string&) { return true; }
bool CQuodeckHandler::CheckURLs(std::string&) { return true; }
HTTP_CODE CQuodeckHandler::OnHello() { return HTTP_SUCCESS; }
HTTP_CODE CQuodeckHandler::OnHeader() { return HTTP_SUCCESS; }
HTTP_CODE CQuodeckHandler::OnStartHTMLTag() { return HTTP_SUCCESS; }
HTTP_CODE CQuodeckHandler::OnEndHTMLTag() { return HTTP_SUCCESS; }
HTTP_CODE CQuodeckHandler::OnStartHEADTag() { return HTTP_SUCCESS; }
HTTP_CODE CQuodeckHandler::OnEndHEADTag() { return HTTP_SUCCESS; }
std::span<const platform::framework::TagMethod<CQuodeckHandler>> CQuodeckHandler::TagMethods() {
  static const platform::framework::TagMethod<CQuodeckHandler> tags[] = {
      {"Hello", &CQuodeckHandler::OnHello},
      {"Header", &CQuodeckHandler::OnHeader},
      {"StartHTMLTag", &CQuodeckHandler::OnStartHTMLTag},
      {"EndHTMLTag", &CQuodeckHandler::OnEndHTMLTag},
      {"StartHEADTag", &CQuodeckHandler::OnStartHEADTag},
      {"EndHEADTag", &CQuodeckHandler::OnEndHEADTag}};
  return tags;
}

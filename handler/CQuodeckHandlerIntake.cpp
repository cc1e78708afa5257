// The handler's intake: adopting the settings, reading the request, the common start of the
// exchange hook and its dispatch to the command branches.
#include "handler/CQuodeckHandler.h"

HTTP_CODE CQuodeckHandler::CheckValidRequest() { return HTTP_FAIL; }
HTTP_CODE CQuodeckHandler::ValidateAndExchange() { return HTTP_FAIL; }
HTTP_CODE CQuodeckHandler::ReadRequest(IHttpServerContext*) { return HTTP_SUCCESS; }
void CQuodeckHandler::GetECBServerVariable(IHttpServerContext*, const char*, ci_string&) {}
void CQuodeckHandler::ReadPassword(IHttpServerContext*) {}
bool CQuodeckHandler::GetUserHashFolder() { return false; }
bool CQuodeckHandler::GetRSAUserName(ci_string&) { return false; }

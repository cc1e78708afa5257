// The print and close commands of the handler.
#include "handler/CQuodeckHandler.h"

HTTP_CODE CQuodeckHandler::PrintBranch() { return MakeHttpCode(500, 0); }
HTTP_CODE CQuodeckHandler::CloseBranch() { return MakeHttpCode(500, 0); }
std::int32_t CQuodeckHandler::PrintAttach() { return E_NOTIMPL; }
HRESULT CQuodeckHandler::UnencryptFolder(const std::string&, std::string&, CCryptRandom&) { return E_NOTIMPL; }
void CQuodeckHandler::BuildQuodeckPath() {}

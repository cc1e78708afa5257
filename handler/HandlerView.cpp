// The view command of the handler: reading the view flags, one conversion, and what the tags
// answer with (wait page, embedded page, XML).
#include "handler/CQuodeckHandler.h"

HTTP_CODE CQuodeckHandler::ViewBranch() { return MakeHttpCode(500, 0); }
void CQuodeckHandler::ReadViewParameters() {}
std::int32_t CQuodeckHandler::ConvertAttachmentWithRQ(std::string&, std::string&, HRESULT& subCode) {
  subCode = E_NOTIMPL;
  return 39;
}
bool CQuodeckHandler::ConstructRedirCmd(const std::string&, const std::string&) { return false; }
bool CQuodeckHandler::LoadFile(std::string, std::string&, std::string&) { return false; }
bool CQuodeckHandler::CheckEncryptionAndDecrypt(char*, std::size_t, const std::string&) { return false; }

// The page path of a view into pages converted before, as the conversion session builds it from
// the request (T354r324e23, WR340U1, 357M7812, the format, the context's converted-folder key):
// no crash on any bytes, and a page it accepts always lies inside <temp>/<message-id hash>/, ends
// in ".htm", holds no "." or ".." component and no control byte, and keeps within 260
// characters. Nothing is created on the way.
//
// Input fields (zero-separated): a flags byte (bit 0: the pages were converted before; bit 1:
// format=zip), the index, the WR340U1 value, the table-of-contents mark, the converted-folder
// key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "fuzz/support/FuzzInput.h"
#include "handler/CViewAttachement.h"
#include "handler/RequestParams.h"

namespace {

using quodeck::handler::CViewAttachement;
using quodeck::handler::CWaitAttachment;

bool Clean(const std::string& page, const std::string& root) {
  if (page.size() > 260 || page.compare(0, root.size(), root) != 0) return false;
  if (page.size() < 4 || page.compare(page.size() - 4, 4, ".htm") != 0) return false;
  for (unsigned char c : page) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  for (const auto& part : std::filesystem::path(page.substr(root.size()))) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CQDGeneralSettings* settings = [] {
    auto* s = new CQDGeneralSettings();
    s->m_strTempFolder = quodeck::fuzz::ProcessFolder() + "/Temp";
    return s;
  }();
  quodeck::fuzz::Fields fields(data, size);
  const std::uint8_t flags = fields.Byte();
  RequestParams params;
  params.m_bExistingFolder = true;
  params.m_bConvertedPages = (flags & 1) != 0;
  params.m_strHTTPS = "off";
  params.m_strHost = "mail.quodeck.test";
  const std::string index = fields.Next();
  const std::string url = fields.Next();
  const std::string toc = fields.Next();
  if (!index.empty()) params.m_mapParams["T354r324e23"] = to_ci_string(index);
  if (!url.empty()) params.m_mapParams["WR340U1"] = to_ci_string(url);
  if (!toc.empty()) params.m_mapParams["357M7812"] = to_ci_string(toc);
  if ((flags & 2) != 0) params.m_mapParams["format"] = "zip";

  QuodeckContextRef context = QuodeckContext::Create();
  if (!context) return 0;
  context->convertedFolderKey = fields.Next();
  RequestInfo request{};
  request.base.cbSize = sizeof(RequestInfo);
  std::snprintf(request.szCacheID, sizeof request.szCacheID, "%s", "CID-77");

  CViewAttachement<CWaitAttachment> session(&params, settings);
  session.SetContext(context.Get());
  session.SetRequestInfo(&request);
  session.SetMsgIdHash("4242");
  std::string page, name = "doc", folder;
  const bool built = session.BuildPath(page, name, folder, context.Get());
  if (built && !Clean(page, settings->m_strTempFolder + "/4242/")) std::abort();
  std::error_code ec;
  if (std::filesystem::exists(settings->m_strTempFolder, ec)) std::abort();
  return 0;
}

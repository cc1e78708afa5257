// The conversion session's document summary (option 202) and the scan's failure answer.
#include "handler/CViewAttachement.h"

namespace quodeck::handler {

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CreateSummary(const std::string&, platform::com::Variant&) {
  return false;
}

std::string BuildResultXML(HRESULT hr, const std::string& message) {
  return "<DATA>\r\n<ERROR>" + std::to_string(hr) + "</ERROR>\r\n<MESSAGE>" + message + "</MESSAGE>\r\n<SCANNED>0</SCANNED>\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>";
}

template bool CViewAttachement<CWaitAttachment>::CreateSummary(const std::string&, platform::com::Variant&);

}  // namespace quodeck::handler

// The conversion session's document summary (option 202) and the scan's failure answer.
#include "handler/CViewAttachement.h"

namespace quodeck::handler {

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CreateSummary(const std::string&, platform::com::Variant&) {
  return false;
}

template bool CViewAttachement<CWaitAttachment>::CreateSummary(const std::string&, platform::com::Variant&);

}  // namespace quodeck::handler

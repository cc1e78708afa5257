// The conversion session's document summary (option 202): the summary reader's array for the
// request's language and settings set.
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "handler/CViewAttachement.h"
#include "handler/SummaryArray.h"

namespace quodeck::handler {

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CreateSummary(const std::string& path, platform::com::Variant& value) {
  // Dates and labels in the context's language when the request has both a record and a
  // context; otherwise English.
  const LANGID language = m_pRequestInfo != nullptr && m_pContext != nullptr ? m_pContext->languageId : 0;
  return BuildSummaryArray(path, language, m_Engine.m_nSettingID, m_pSettings, value);
}

template bool CViewAttachement<CWaitAttachment>::CreateSummary(const std::string&, platform::com::Variant&);

}  // namespace quodeck::handler

// The conversion session's object: construction, the copy step and the explicit instance the
// handler uses. The steps live in ViewAttachement*.cpp and Conversion*.cpp.
#include "handler/CViewAttachement.h"

#include "abi/QuodeckContext.h"

namespace quodeck::handler {

int CWaitAttachment::CopyAttachment(const QuodeckContext* context, std::string& source) {
  if (context == nullptr) return kViewNoContext;
  if (context->Status() == ContextStatus::Canceled) return kViewCanceled;
  source = context->localFilePath;
  return context->retrievalError;
}

template <class CopyTraits>
CViewAttachement<CopyTraits>::CViewAttachement(RequestParams* params, CQDGeneralSettings* settings)
    : m_Storage(new CStorageFolder), m_pParams(params), m_pSettings(settings) {}

template <class CopyTraits>
CViewAttachement<CopyTraits>::~CViewAttachement() = default;

template <class CopyTraits>
int CViewAttachement<CopyTraits>::DoViewAttachment(std::string&) {
  return kViewNoContext;
}
template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CloseAttach(RequestInfo*) {
  return true;
}
template <class CopyTraits>
bool CViewAttachement<CopyTraits>::BuildPath(std::string&, std::string&, std::string&, QuodeckContext*) {
  return false;
}
template <class CopyTraits>
void CViewAttachement<CopyTraits>::SetServer(const std::string&) {}
template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::CheckEncryption(const std::string& source, std::string& engineSource, bool,
                                                      CCryptRandom&, const std::string&, std::string&) {
  engineSource = source;
  return S_OK;
}
template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::ConvertAttachement(const std::string&, const std::string&) {
  return E_NOTIMPL;
}
template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::ConvertAttachment(HRESULT hr, const std::string&, const std::string&,
                                                        IConversionEngine* engine) {
  if (engine) engine->Release();
  return hr;
}
template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CheckDirectories(const std::string&, std::string&) {
  return false;
}
template <class CopyTraits>
void CViewAttachement<CopyTraits>::GetEngineErrorInfo(IConversionEngine* engine) {
  if (engine) engine->Release();
}
template <class CopyTraits>
void CViewAttachement<CopyTraits>::ReportConversionError(const std::string&, const std::string&, HRESULT) {}
template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CreateSummary(const std::string&, platform::com::Variant&) {
  return false;
}

template class CViewAttachement<CWaitAttachment>;

}  // namespace quodeck::handler

// The conversion session's mapping of a failed Convert (ConvertAttachment): the HRESULT becomes
// the product's error number, and where the settings allow the document is converted again by
// the PDF engine (a PDF the general engine could not read) or by the fallback engine, which
// renders an error page in place of the document.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "abi/ErrorNumbers.h"
#include "abi/ISettingsReader.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/CResource.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/settings/SettingIds.h"
#include "handler/CViewAttachement.h"
#include "handler/RequestParams.h"
#include "platform/process/ProcessState.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

namespace quodeck::handler {
namespace {

// Messages of the fallback page.
constexpr std::uint32_t kMessageUnreadable = 175;
constexpr std::uint32_t kMessageNoContext = 176;
constexpr std::uint32_t kMessageCannotConvert = 177;
// The line after the message of a failed rich view, before the text view's address.
constexpr std::uint32_t kMessageTextView = 178;
// A document past the size or page limit; a damaged one.
constexpr std::uint32_t kMessageTooLarge = 179;
constexpr std::uint32_t kMessageDamaged = 180;

std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(code));
  return text;
}

// The view command's address below `productUrl` with the query `query` (as the request carried
// it), every conversion type ("1tig62") in it set to 1, the text view. A secret the query holds
// is masked: the address lands in a page the folder cache keeps.
std::string TextViewAddress(const std::string& productUrl, std::string_view query) {
  const std::string masked = RedactSecretParameters(query);
  std::string address = productUrl + "/Quodeck.srf?";
  bool first = true;
  for (std::size_t begin = 0; begin <= masked.size();) {
    const std::size_t end = std::min(masked.find('&', begin), masked.size());
    const std::string_view pair = std::string_view(masked).substr(begin, end - begin);
    begin = end + 1;
    if (pair.empty()) continue;
    if (!first) address += '&';
    first = false;
    const std::string_view name = pair.substr(0, pair.find('='));
    address += EqualsNoCase(name, "1tig62") ? std::string(name) + "=1" : std::string(pair);
  }
  return address;
}

}  // namespace

template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::ConvertAttachment(HRESULT hr, const std::string& source,
                                                        const std::string& output,
                                                        platform::com::ComPtr<IConversionEngine> engine) {
  if (hr >= 0) return 0;

  HRESULT code = hr;
  if (hr == REGDB_E_CLASSNOTREG) {
    // The engine's own class is missing: nothing else could convert it either.
    m_hrLast = hr;
    LogPrintError(static_cast<DWORD>(hr), "ConvertAttachment error hr=0x%x", static_cast<unsigned>(hr));
    return error_number::kEngineUnavailable;
  }
  const DWORD facility = HRESULT_FACILITY(hr);
  if (hr == E_FAIL || facility == 1 || facility == 17) {
    m_hrLast = hr;
  } else if (facility == FACILITY_ITF) {
    code = hr & 0xFFFF;
    LogPrint("ConvertAttachment error %d hr=0x%x", static_cast<int>(code), static_cast<unsigned>(hr));
    if (code == 0) {
      LogPrint("ConvertAttachment got error IS_ERROR(hr) change code to 6  hr=0x%x", static_cast<unsigned>(hr));
      code = kEngineNoNumber;
    }
  } else {
    m_hrLast = hr;
    LogPrintError(static_cast<DWORD>(hr), "ConvertAttachment error hr=0x%x", static_cast<unsigned>(hr));
  }

  GetEngineErrorInfo(std::move(engine));

  if (IsPassingFailure(hr)) {
    m_bPassingFailure = true;
    LogPrint("ConvertAttachment the conversion failed for a cause outside the document (0x%x: %s); its result is not "
             "kept",
             static_cast<unsigned>(hr), m_strEngineError.c_str());
    if (platform::process::ConversionsEnding()) {
      // The host is stopping: no fallback is made, the view is answered as busy.
      LogPrint("ConvertAttachment the conversion was ended because the host is stopping");
      return code;
    }
  }

  if (m_pContext != nullptr) {
    std::int32_t fallback = 1;
    ReadSetting(ID_ENGINE_ENABLED, fallback, m_pContext->settingsSetId, kEngineFallback);
    if (fallback == 0) return code;
  }

  const bool pdfByGeneralEngine =
      m_pContext != nullptr && m_pContext->engineId == kEnginePdf && m_Engine.m_nEngineID == kEngineGeneral;
  std::uint32_t message = kMessageCannotConvert;
  switch (code) {
    case static_cast<HRESULT>(engine_error::kFallback175):
      message = kMessageUnreadable;
      break;
    case static_cast<HRESULT>(engine_error::kFallback177):
      if (m_pContext == nullptr) {
        message = kMessageNoContext;
      } else if (pdfByGeneralEngine) {
        return static_cast<HRESULT>(engine_error::kPasswordRequired);
      }
      break;
    case static_cast<HRESULT>(engine_error::kFallback176):
      message = kMessageNoContext;
      break;
    case static_cast<HRESULT>(engine_error::kPasswordRequired):
      return code;
    default:
      if (pdfByGeneralEngine) {
        m_Engine.m_nEngineID = kEnginePdf;
        m_nConversionType = 2;
        LogPrint("Verity engine failed to convert PDF file go with PDF engine Rich mode");
        // The retry's result is the conversion's result, and says alone whether it is kept.
        m_bPassingFailure = false;
        return ConvertAttachement(source, output);
      }
      if (m_pContext != nullptr && m_pContext->engineId == kEnginePdf && m_pParams != nullptr &&
          (m_pParams->m_bScan || m_pParams->m_bExistingFolder || m_pParams->m_bConvertedPages)) {
        return code;
      }
      break;
  }
  if (m_Engine.m_nEngineID == kEngineFallback) return code;
  // The page says what happened where the number tells it.
  if (message == kMessageCannotConvert && code == error_number::kTooLarge) message = kMessageTooLarge;
  if (message == kMessageCannotConvert && code == error_number::kDamaged) message = kMessageDamaged;

  std::u16string text;
  const LANGID language = m_pRequestInfo != nullptr ? m_pRequestInfo->wLangID : CResource::kEnglish;
  if (m_pSettings != nullptr) m_pSettings->LoadString(message, text, language);
  m_strFallbackMessage = text + platform::com::Utf8ToUtf16(" (0x" + Hex(code) + ")");
  // A rich view that failed may still be shown as text: the page names that view's address (the
  // fallback engine escapes the page's text). Not for the PDF engine, which converts a PDF's
  // text view too.
  std::int32_t asked = 0;
  if (message != kMessageNoContext && m_pParams != nullptr && m_pParams->GetParamInt("1tig62", asked) && asked == 2 &&
      m_Engine.m_nEngineID != kEnginePdf) {
    std::u16string textView;
    if (m_pSettings != nullptr) m_pSettings->LoadString(kMessageTextView, textView, language);
    m_strFallbackMessage += u"\n" + textView + u" " +
                            platform::com::Utf8ToUtf16(TextViewAddress(
                                m_strQuodeckUrl, to_std_string(m_pParams->m_strQueryString)));
  }
  m_Engine.m_nEngineID = kEngineFallback;
  const HRESULT r = ConvertAttachement(source, output);
  if (r < 0) {
    code = r & 0xFFFF;
    LogPrint("ConvertAttachment error %d hr=%x", static_cast<int>(code), static_cast<unsigned>(r));
    return code;
  }
  // A fallback run that failed with a product number (or could not make its folder) has not
  // converted anything: its code stands.
  return r;
}

template HRESULT CViewAttachement<CWaitAttachment>::ConvertAttachment(HRESULT, const std::string&, const std::string&,
                                                                      platform::com::ComPtr<IConversionEngine>);

}  // namespace quodeck::handler

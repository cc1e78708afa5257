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
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "extension/settings/SettingIds.h"
#include "handler/CViewAttachement.h"
#include "handler/RequestParams.h"
#include "platform/process/ProcessState.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"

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

// Whether a failed rich view's text view may show what the rich view could not. Not when the
// failure is the document's own kind or state, which the text view reads the same way and meets
// again: a format not read (7), a source that cannot be read (8), past the size or page limit
// (30), no known kind (45), damaged or not what its name says (46), no converter for it (50),
// no content (57). There the page's message says to open the document with its own program.
bool TextViewCanHelp(HRESULT code) {
  switch (code) {
    case error_number::kFallback175:
    case error_number::kUnreadable:
    case error_number::kTooLarge:
    case error_number::kNotRecognised:
    case error_number::kDamaged:
    case error_number::kNotSupported:
    case error_number::kFallback176:
    case error_number::kPasswordRequired:
      return false;
    default:
      return true;
  }
}

// Letters, digits, "-" and "_" only, 1 to `most` of them: a name that is one path component
// on every system and reads the same in a query.
bool IsPlainName(std::string_view name, std::size_t most) {
  if (name.empty() || name.size() > most) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The longest file extension a view's document may have (CQDCMDStateView::CheckParameters).
constexpr std::size_t kMostExtension = 16;
// The parameters of the view that the text view's address carries on, when they carry no
// secret: the document's name (its kind and the page's title) and the webmail's look.
constexpr const char* kTextViewCarried[] = {"fn", "bld", "thm", "prexp"};

}  // namespace

std::string TextViewAddress(const std::string& productUrl, const std::string& keptFile, const RequestParams* params) {
  std::string path = keptFile;
  Encode64(path);
  std::string address = productUrl + "/Quodeck.srf?cmd=viewattachment&tt=att&WR340U1=" + EncodeQueryValue(path) +
                        "&19NdA5Twd4=1&1tig62=1";
  if (params == nullptr) return address;
  for (const char* name : kTextViewCarried) {
    ci_string value;
    if (!params->GetParam(name, value) || value.empty()) continue;
    const std::string pair = std::string(name) + "=" + to_std_string(value);
    // The page is kept and served to whoever may see the document: nothing the masker would
    // hide goes into it.
    if (RedactSecretParameters(pair) != pair) continue;
    address += "&" + std::string(name) + "=" + EncodeQueryValue(to_std_string(value));
  }
  return address;
}

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::KeepForTextView(const std::string& source, const std::string& output,
                                                   std::string& keptFile) {
  keptFile.clear();
  const std::string cacheId = m_pRequestInfo != nullptr ? std::string(m_pRequestInfo->szCacheID) : std::string();
  if (!IsPlainName(cacheId, sizeof(RequestInfo::szCacheID))) {
    LogPrint("KeepForTextView has no cache id to name the text view by");
    return false;
  }
  // <temp>/<message-id hash>/<folder>/<page>.htm: the folder the fallback page goes into.
  const std::size_t slash = output.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : output.substr(0, slash);
  const std::size_t folderSlash = folder.rfind('/');
  const std::string folderName = folderSlash == std::string::npos ? std::string() : folder.substr(folderSlash + 1);
  if (folderName.empty() || folderName == "." || folderName == ".." ||
      folderName.find_first_of("\\") != std::string::npos) {
    LogPrint("KeepForTextView found no folder in %s", output.c_str());
    return false;
  }
  // The copy is named by the view's cache id, so that the text views of two documents of one
  // message never share a name (the text view's cache id is made from it), and keeps the
  // document's extension, by which the text view chooses its engine.
  std::string extension;
  if (m_pContext != nullptr) {
    const std::string name = platform::com::Utf16ToUtf8(m_pContext->fileName);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && IsPlainName(std::string_view(name).substr(dot + 1), kMostExtension)) {
      extension = name.substr(dot);
    }
  }
  const std::string copyName = cacheId + extension;
  const DWORD copied = platform::win32::CopyTree(source, folder + "/" + copyName);
  if (copied != ERROR_SUCCESS) {
    LogPrintError(copied, "KeepForTextView could not keep the document beside its fallback page in %s", folder.c_str());
    return false;
  }
  keptFile = cacheId + "\\" + folderName + "\\" + copyName;
  return true;
}

std::int32_t PassingFailureAnswer(HRESULT code) {
  switch (code) {
    case error_number::kHelperFailed:
      return error_number::kHelperFailed;
    case error_number::kNotSaved:
    case error_number::kNotWritten:
      return error_number::kNotSaved;
    default:
      return error_number::kServerBusy;
  }
}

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
    // Not the document's doing: no fallback page, which would call the document damaged and be
    // kept as its result. The view is answered with its cause's words (PassingFailureAnswer)
    // and nothing of it is kept; the next view converts again.
    m_bPassingFailure = true;
    LogPrint("ConvertAttachment the conversion failed for a cause outside the document (0x%x: %s); its result is not "
             "kept",
             static_cast<unsigned>(hr), m_strEngineError.c_str());
    if (platform::process::ConversionsEnding()) {
      LogPrint("ConvertAttachment the conversion was ended because the host is stopping");
    }
    return code;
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
  m_strFallbackLink.clear();
  // A rich view that failed may still be shown as text, where its failure leaves the text a
  // chance: the page then links to that view (the fallback engine escapes the page's text and
  // the link). Not for the PDF engine, which converts a PDF's text view too. The view's own
  // address may carry secrets (the document's address, its password) and would be served with
  // the kept page to every user who may see the document: the link names instead the copy of
  // the document kept beside the page, which the extension opens only for a user it lists for
  // this conversion (a file of a converted folder), and it needs nothing else.
  std::int32_t asked = 0;
  std::string keptFile;
  if (message != kMessageNoContext && TextViewCanHelp(code) && m_pParams != nullptr &&
      m_pParams->GetParamInt("1tig62", asked) && asked == 2 && m_Engine.m_nEngineID != kEnginePdf &&
      KeepForTextView(source, output, keptFile)) {
    std::u16string textView;
    if (m_pSettings != nullptr) m_pSettings->LoadString(kMessageTextView, textView, language);
    m_strFallbackLink = TextViewAddress(m_strQuodeckUrl, keptFile, m_pParams);
    m_strFallbackMessage += u"\n" + textView + u" " + platform::com::Utf8ToUtf16(m_strFallbackLink);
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

template bool CViewAttachement<CWaitAttachment>::KeepForTextView(const std::string&, const std::string&, std::string&);
template HRESULT CViewAttachement<CWaitAttachment>::ConvertAttachment(HRESULT, const std::string&, const std::string&,
                                                                      platform::com::ComPtr<IConversionEngine>);

}  // namespace quodeck::handler

// The conversion session's engine run: ConvertAttachement (the engine, the request's option
// list, Convert or the PDF scan), CheckDirectories, GetEngineErrorInfo and
// ReportConversionError. The mapping of a failed Convert is in ConversionErrors.cpp.
#include <cinttypes>

#include "abi/EngineOptions.h"
#include "abi/ErrorNumbers.h"
#include "abi/ISettingsReader.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/CQDUtil.h"
#include "common/CTimeBlock.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/PageEscape.h"
#include "common/ThreadUser.h"
#include "extension/settings/SettingIds.h"
#include "handler/CViewAttachement.h"
#include "handler/CXMLBuilder.h"
#include "handler/HandlerLog.h"
#include "handler/RequestParams.h"
#include "handler/UnfinishedFolder.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win32/Errors.h"

namespace quodeck::handler {
namespace {

using platform::com::ComPtr;
using platform::com::Variant;

// Event id of a failed engine run.
constexpr DWORD kEngineRunEventId = 0xE000006C;

// Written without a leading "#", in the form IsPageColour accepts from a request.
constexpr const char* kDefaultBackground = "f3f3f3";

// `present` tells a missing parameter from one sent empty, since both can come back as an empty
// string. A null `params` counts as missing.
std::string Param(const RequestParams* params, const char* name, bool& present) {
  ci_string value;
  present = params != nullptr && params->GetParam(name, value);
  return to_std_string(value);
}

// A step of the run failed with `hr`: what the caller sees and the reports say.
struct RunFailure {
  // Points at a string literal, so it stays valid in the catch block after the step has been left.
  const char* step;
  HRESULT hr;
};

}  // namespace

// Reads every setting under the engine id held at the time of the call. ConvertAttachement may
// change that id for text conversions, so this must run after that choice, and before CreateOption
// takes the list.
template <class CopyTraits>
void CViewAttachement<CopyTraits>::AddRequestOptions(EngineOptionList& list, const std::string& source) {
  const LONG set = m_Engine.m_nSettingID;
  const LONG engine = m_Engine.m_nEngineID;
  // The result of ReadSetting is not looked at: `value` starts as the fallback, which is what the
  // engine gets when the read leaves it untouched.
  auto number = [&](std::int32_t setting, std::int32_t fallback) {
    std::int32_t value = fallback;
    ReadSetting(setting, value, set, engine);
    return Variant::I4(value);
  };

  AddEngineOption(list, engine_option::kSetting10, number(ID_ENGINE0_OPTION, 60));
  AddEngineOption(list, engine_option::kLanguage, Variant::StrUtf8(m_pContext != nullptr ? m_pContext->language : ""));
  AddEngineOption(list, engine_option::kLanguageId, Variant::I4(m_pContext != nullptr ? m_pContext->languageId : 1024));
  Variant summary;
  // The option is left out when no summary could be built, so the engine never receives an empty
  // variant for it.
  if (CreateSummary(source, summary)) AddEngineOption(list, engine_option::kSummary, std::move(summary));
  if (!m_strPassword.empty()) AddEngineOption(list, engine_option::kPassword, Variant::StrUtf8(m_strPassword));
  AddEngineOption(list, engine_option::kSetting4, number(ID_RICH_ALLOWED, 0));
  // The link is nested under the message on purpose: a link without a message is not passed on.
  if (!m_strFallbackMessage.empty()) {
    AddEngineOption(list, engine_option::kFallbackMessage, Variant::Str(m_strFallbackMessage));
    if (!m_strFallbackLink.empty()) AddEngineOption(list, engine_option::kFallbackLink, Variant::StrUtf8(m_strFallbackLink));
  }
  AddEngineOption(list, engine_option::kFileName, Variant::Str(m_pContext != nullptr ? m_pContext->fileName : u""));

  bool present = false;
  // A missing build or theme is only logged. The option is still added, so the engine finds the
  // entry in the list either way.
  const std::string build = Param(m_pParams, "bld", present);
  if (!present) LogPrint("ConvertAttachment Error, OWA build <%s> was not found.", "bld");
  AddEngineOption(list, engine_option::kOwaBuild, Variant::StrUtf8(build));
  const std::string theme = Param(m_pParams, "thm", present);
  if (!present) LogPrint("ConvertAttachment Error, OWA theme <%s> was not found.", "thm");
  AddEngineOption(list, engine_option::kOwaTheme, Variant::StrUtf8(theme));
  std::int32_t prexp = 0;
  if (m_pParams != nullptr) m_pParams->GetParamInt("prexp", prexp);
  AddEngineOption(list, engine_option::kPrexp, Variant::I4(prexp));

  // The colour lands in the engine's pages: only 3 or 6 hex digits pass.
  std::string colour = Param(m_pParams, "586bwew3", present);
  if (!present) {
    LogPrint("ConvertAttachment Error, not BackGround color of conversion found. Use f3f3f3");
    colour = kDefaultBackground;
  } else if (!IsPageColour(colour)) {
    LogPrint("ConvertAttachment background colour is not 3 or 6 hex digits. Use f3f3f3");
    colour = kDefaultBackground;
  }
  AddEngineOption(list, engine_option::kBackgroundColour, Variant::StrUtf8(colour));

  // Collects two sources into one list. The settings text joins only when the banned list could be
  // read and is switched on; the blocked file types below join regardless of that switch. With the
  // switch off and the types "exe" and "js", the option becomes "exe;js;".
  std::string blocked;
  std::int32_t bannedList = 0;
  if (!ReadSetting(ID_ENABLE_BANNED_LIST, bannedList, set, engine)) {
    LogPrint("ConvertAttachment can not read ID_ENABLE_BANNED_LIST %d", ID_ENABLE_BANNED_LIST);
  } else if (bannedList != 0) {
    ReadSetting(ID_BANNED_EXTENSIONS, blocked, set, engine);
  }
  if (m_pSettings != nullptr) {
    for (const std::string& type : m_pSettings->BlockedFileTypes()) blocked += type + ";";
  }
  if (!blocked.empty()) AddEngineOption(list, engine_option::kBlockedExtensions, Variant::StrUtf8(blocked));

  AddEngineOption(list, engine_option::kDefaultConversion, number(ID_DEFAULT_CONVERSION, 1));
  AddEngineOption(list, engine_option::kClient,
                  Variant::StrUtf8(m_pContext != nullptr ? m_pContext->webApplication : std::string()));
  AddEngineOption(list, engine_option::kCacheId,
                  Variant::StrUtf8(m_pRequestInfo != nullptr ? m_pRequestInfo->szCacheID : ""));
  AddEngineOption(list, engine_option::kMessageIdHash, Variant::StrUtf8(m_strMsgIdHash));
  AddEngineOption(list, engine_option::kSetting6, number(ID_LIMIT_FILESIZE, 2048));
  AddEngineOption(list, engine_option::kSetting72, number(ID_PRINT_ALERT, 1));
  AddEngineOption(list, engine_option::kSetting65, number(ID_PRINT_ENABLED, 1));
  // Tests the engine id as it stands now: a PDF that was switched to the general engine for text
  // does not get this option, even if the request asked for converted pages.
  if (engine == kEnginePdf && m_pParams != nullptr && m_pParams->m_bConvertedPages) {
    AddEngineOption(list, engine_option::kConvertedPages, Variant::I4(1));
  }
}

// Runs in a fixed order: choose the engine, create it, prepare and mark the folder, hand over the
// options, then scan or convert. Failures of creation and configuration go through RunFailed.
// Folder failures return 1, which is a positive HRESULT that FAILED() does not catch, so a caller
// has to compare for it.
template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::ConvertAttachement(const std::string& source, const std::string& output) {
  CTimeBlock block("CViewAttachement::ConvertAttachement");
  ComPtr<IConversionEngine> engine;
  // Moved on before each stage, so that the catch block can name the stage in which an exception
  // was thrown.
  RunFailure failure{" Can not create IConversionEngine", S_OK};
  try {
    EngineOptionList list;
    AddEngineOption(list, engine_option::kConversionType, Variant::I4(m_nConversionType));

    // Text conversion (type 1) of a PDF goes to the general engine unless the setting is non-zero.
    // The id is changed in the member, before CreateEngine, so the later tests for kEnginePdf see
    // the new choice. For example, type 1 with the setting at 0 and m_bScan set ends in Convert,
    // not in ScanDocument, and its folder is marked like that of any other conversion.
    if (m_Engine.m_nEngineID == kEnginePdf && m_nConversionType == 1) {
      std::int32_t pdfEngineForText = 0;
      ReadSetting(ID_PDF_TEXT_BY_PDF_ENGINE, pdfEngineForText, m_Engine.m_nSettingID, kEnginePdf);
      if (pdfEngineForText == 0) m_Engine.m_nEngineID = kEngineGeneral;
    }

    failure.hr = m_Engine.CreateEngine(engine);
    if (FAILED(failure.hr)) return RunFailed(failure.step, failure.hr, engine);

    AddEngineOption(list, engine_option::kUserAgent,
                    Variant::StrUtf8(m_pParams != nullptr ? to_std_string(m_pParams->m_strUserAgent) : ""));
    AddEngineOption(list, engine_option::kQueryString,
                    Variant::StrUtf8(m_pParams != nullptr ? to_std_string(m_pParams->m_strQueryString) : ""));
    AddEngineOption(list, engine_option::kCloseUrl, Variant::StrUtf8(m_strCloseUrl));
    AddEngineOption(list, engine_option::kShowFileUrl, Variant::StrUtf8(m_strServerPath));

    failure.step = " Can not create CheckDirectories";
    std::string folder;
    // Must come before Convert: it makes the folder and sets the unfinished mark that has to exist
    // before the engine writes pages. `folder` comes back with its trailing "/".
    if (!CheckDirectories(output, folder)) {
      LogPrint(" Can not set Output Directory");
      return 1;
    }
    AddEngineOption(list, engine_option::kOutputFolder, Variant::StrUtf8(folder));
    AddEngineOption(list, engine_option::kProductUrl, Variant::StrUtf8(m_strQuodeckUrl));
    // Both begin with the server part of a proxy URI, which may carry the proxy address's query.
    LogPrint("SERVER_PATH %s, QUODECK_PATH %s", MaskedUrl(m_strServerPath), MaskedUrl(m_strQuodeckUrl));
    AddRequestOptions(list, source);

    failure.step = " Can not create IOption";
    // The list has to be complete here, as this call gives it to the engine; an option added
    // further down would not be part of it.
    failure.hr = m_Engine.CreateOption(engine, list);
    if (FAILED(failure.hr)) return RunFailed(failure.step, failure.hr, engine);

    const platform::com::Bstr sourceText = platform::com::Utf8ToUtf16(source);
    const platform::com::Bstr outputText = platform::com::Utf8ToUtf16(output);
    std::string user, domain, sid;
    // Names the account the thread runs as, for the log only; the conversion does not depend on
    // the result.
    GetThreadUser(user, domain, sid);
    LogPrint("QD User: %s Domain: %s SID: %s", user.c_str(), domain.c_str(), sid.c_str());

    failure.step = " Convert Files failed";
    // Scanning needs both the PDF engine, as possibly changed above, and the request's flag. This
    // branch answers through m_strResult and returns without calling Convert or waiting for a
    // mark, because CheckDirectories set none for a scan.
    if (m_Engine.m_nEngineID == kEnginePdf && m_pParams != nullptr && m_pParams->m_bScan) {
      failure.step = " Scan PDF file failed";
      ComPtr<IPDFEngine> pdf;
      if (FAILED(engine->QueryInterface(IPDFEngine::IID, pdf.PutVoid())) || !pdf) {
        m_strResult = BuildResultXML(E_FAIL, "Failed to create PDFEngine");
        return E_FAIL;
      }
      failure.step = " Scan PDF document failed";
      platform::com::Bstr text;
      VARIANT_BOOL scanned = VARIANT_FALSE;
      const HRESULT hr = pdf->ScanDocument(sourceText, &text, &scanned);
      // Text from the engine wins over the status: a failed scan that still returned text keeps
      // that text as its result. Only a failure without text gets an error document, and a success
      // without text leaves m_strResult as it was.
      if (text.has_value()) {
        m_strResult = platform::com::Utf16ToUtf8(*text);
      } else if (FAILED(hr)) {
        // Comes before BuildResultXML because it fills m_strEngineError, and directly after the
        // failed call because COM keeps error information per thread, where a later call could
        // replace it.
        GetEngineErrorInfo(engine);
        m_strResult = BuildResultXML(hr, m_strEngineError);
      }
      return hr;
    }
    // The result is not judged yet: the mark is checked first, so even a successful conversion is
    // discarded when its mark did not reach the disk.
    const HRESULT hr = engine->Convert(sourceText, outputText);
    // The mark's flush ran beside the conversion (the engine waited for it before its first
    // page). Had it failed, a crash could bring these pages back torn: they go, and the view
    // fails as it does when the folder cannot be marked.
    if (m_nMarkGeneration != 0 && !AwaitMarkFlushed(m_nMarkGeneration)) {
      LogPrint(" Can not set Output Directory: the unfinished mark of %s did not reach the disk", folder.c_str());
      // A folder that cannot be removed is only logged; the view fails with 1 in both cases.
      if (!DeleteFolder(folder)) LogPrint(" ConvertAttachement can not remove folder %s", folder.c_str());
      return 1;
    }
    // The last use of `engine` here, since it is moved from. Should an exception come out of this
    // call, the catch block may hold an empty pointer, which RunFailed allows for.
    return ConvertAttachment(hr, source, output, std::move(engine));
  } catch (const std::exception& e) {
    LogPrint("ConvertAttachement %s: %s", failure.step, e.what());
    // E_UNEXPECTED (0x8000FFFF) has facility 0, so RunFailed returns it unchanged.
    return RunFailed(failure.step, E_UNEXPECTED, engine);
  }
}

// Reports a failed step to the event log and the log, and picks the code the caller gets. An
// interface error such as 0x80040154 has facility 4 (FACILITY_ITF) and becomes kEngineUnavailable;
// 0x80070005 has facility 7 and is returned as it is.
template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::RunFailed(const char* step, HRESULT hr,
                                                const platform::com::ComPtr<IConversionEngine>& engine) {
  std::string message;
  FormatErrorText(hr, message);
  message += std::string(" ") + step;
  // Keeps the real result, which the return value hides when it is replaced by kEngineUnavailable.
  m_hrLast = hr;
  if (m_pSettings != nullptr) {
    m_pSettings->ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEngineRunEventId, message.c_str());
  }
  // The pointer is empty when creating the engine was the step that failed.
  if (engine) GetEngineErrorInfo(engine);
  LogPrintError(static_cast<DWORD>(hr), "%s %s ", " ConvertAttachement failed. Exception!!!", message.c_str());
  // An engine that cannot be made or configured (its class missing, its options refused with
  // an interface error) is shown as the engine being unavailable.
  if (HRESULT_FACILITY(hr) == FACILITY_ITF) return error_number::kEngineUnavailable;
  return hr;
}

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CheckDirectories(const std::string& path, std::string& folder) {
  const std::size_t slash = path.rfind('/');
  // Keeps the slash: "/t/a/page.htm" gives "/t/a/". A path without a slash gives an empty folder,
  // which is refused below before any attempt to create it.
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  if (!FileExists(folder) && (folder.empty() || CreateFolderPath(folder) != S_OK)) {
    LogPrint("CheckDirectories Canot create directory %s", folder.c_str());
    return false;
  }
  // The engine writes its pages without a flush each: until the view finishes the folder, a
  // restart must not keep it. A scan of a PDF writes nothing.
  if (m_Engine.m_nEngineID == kEnginePdf && m_pParams != nullptr && m_pParams->m_bScan) return true;
  // Zero means the mark could not be set. Any other value is the generation that
  // ConvertAttachement later waits for, so it must stay unchanged until then.
  m_nMarkGeneration = MarkFolderUnfinished(folder);
  return m_nMarkGeneration != 0;
}

// Replaces m_strEngineError only when a description was obtained; on every early return the
// previous text stays.
template <class CopyTraits>
void CViewAttachement<CopyTraits>::GetEngineErrorInfo(platform::com::ComPtr<IConversionEngine> engine) {
  if (!engine) return;
  ComPtr<platform::com::ISupportErrorInfo> support;
  // `support` is only a test that the engine offers error information; the description itself
  // comes from the thread's error object.
  if (FAILED(engine->QueryInterface(platform::com::ISupportErrorInfo::IID, support.PutVoid())) || !support) return;
  ComPtr<platform::com::IErrorInfo> info;
  // Compared with S_OK because COM's GetErrorInfo answers S_FALSE, a success code, when there is
  // no error object.
  if (platform::com::GetErrorInfo(0, info.Put()) != S_OK || !info) return;
  platform::com::Bstr description;
  if (SUCCEEDED(info->GetDescription(&description)) && description.has_value()) {
    m_strEngineError = platform::com::Utf16ToUtf8(*description);
  }
}

template <class CopyTraits>
void CViewAttachement<CopyTraits>::ReportConversionError(const std::string& text, const std::string& mailbox,
                                                         HRESULT hr) {
  LogPrintError(static_cast<DWORD>(hr), "%s failed Error 0x%x", text.c_str(), static_cast<unsigned>(hr));
  // The event text holds the result as a signed decimal while the log line shows hex: E_FAIL is
  // 0x80004005 in the log and -2147467259 in the event.
  const std::string eventText = text + " mailbox " + mailbox + " HR " + std::to_string(hr);
  LogEventText(EVENTLOG_ERROR_TYPE, eventText.c_str());
}

// The template bodies are in this source file, so other units can link only to what is
// instantiated here; another CopyTraits needs its own lines. AddRequestOptions and RunFailed are
// instantiated through their use in ConvertAttachement.
template HRESULT CViewAttachement<CWaitAttachment>::ConvertAttachement(const std::string&, const std::string&);
template bool CViewAttachement<CWaitAttachment>::CheckDirectories(const std::string&, std::string&);
template void CViewAttachement<CWaitAttachment>::GetEngineErrorInfo(platform::com::ComPtr<IConversionEngine>);
template void CViewAttachement<CWaitAttachment>::ReportConversionError(const std::string&, const std::string&, HRESULT);

}  // namespace quodeck::handler

/*
 * Checks a menu request and hands the page to BuildMenu. ValidateRequest moves the parameters into
 * the context in a fixed order, so a request that fails on a later one may already have its engine
 * id and language set. ProcessRequest turns an allocation failure into an ordinary logged one.
 */
#include "extension/commands/CQDCMDStateMenu.h"

#include <algorithm>
#include <new>
#include <string>

#include "abi/ErrorNumbers.h"
#include "common/Log.h"
#include "extension/commands/MenuPage.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {


// The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from being refused: as a signed
// char 0xC3 is -61 and would count as below 0x20.
bool HasControlByte(const ci_string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Steps 2 to 4: the menu's own parameters, stopping at the first one missing. `optionsAndEngine`
// tells whether AB3t54Ne and Eng were there (the language step needs both).
bool ReadMenuParameters(CommonInfo& info, bool& optionsAndEngine) {
  optionsAndEngine = false;
  ci_string value;
  if (!info.GetParam("AB3t54Ne", value)) {
    LogPrint("CQDCMDStateMenu::ValidateRequest no menu option found");
    return false;
  }
  std::int32_t engine = 0;
  if (!info.GetParamInt("Eng", engine)) {
    LogPrint("CQDCMDStateMenu::ValidateRequest didn't find engine info");
    return false;
  }
  info.m_nEngineID = engine;
  // Set before the remaining reads, so a request that lacks bld, thm or prexp fails but still has
  // its language chosen.
  optionsAndEngine = true;
  ci_string build;
  if (!info.GetParam("bld", build)) {
    LogPrint("CQDCMDStateMenu::ValidateRequest no OWA Build found");
    return false;
  }
  ci_string theme;
  if (!info.GetParam("thm", theme)) {
    LogPrint("CQDCMDStateMenu::ValidateRequest no OWA theme found");
    return false;
  }
  std::int32_t premium = 0;
  // The number itself is not kept; the read just has to succeed.
  if (!info.GetParamInt("prexp", premium)) {
    LogPrint("CQDCMDStateMenu::ValidateRequest no OWA premium expoerience found");
    return false;
  }
  // A control byte would end the header text the page travels in, or break the page's lines.
  if (HasControlByte(build) || HasControlByte(theme)) {
    LogPrint("CQDCMDStateMenu::ValidateRequest refused a control character in the OWA build or theme");
    return false;
  }
  return true;
}

// Step 5: a two-character 313 chooses the request's language.
void ChooseLanguage(CommonInfo& info) {
  ci_string requested;
  if (!info.GetParam("313", requested) || requested.size() != 2) return;
  // The raw value is stored first because GetBrowserLanguage takes it from the context.
  info.m_strLanguage.assign(requested.data(), requested.size());
  const RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = GeneralSettingsOf(request);
  std::string code = "en";
  LANGID browserLangId = 0;
  if (settings != nullptr && settings->GetBrowserLanguage(info.m_strLanguage, code, browserLangId)) {
    LANGID resourceLangId = CResource::kEnglish;
    if (settings->m_Resource.FindLanguage(code, resourceLangId)) {
      info.m_strLanguage = code;
      info.m_wResourceLangID = resourceLangId;
    } else {
      LogPrint("Resource class can not find language %s. Set english as default", code.c_str());
    }
  }
  LogPrint("CQDCMDStateMenu::ValidateRequest Language %s", code.c_str());
}

}  // namespace

bool CQDCMDStateMenu::ValidateRequest(CommonInfo& info) {
  bool valid = CQDCMDState::ValidateRequest(info);
  if (valid) {
    bool optionsAndEngine = false;
    valid = ReadMenuParameters(info, optionsAndEngine);
    // Runs even when valid is false, and before the error answer, because that answer is written
    // in the language chosen here.
    if (optionsAndEngine) ChooseLanguage(info);
  }
  return valid || AnswerWithError(info, error_number::kBadRequest);
}

bool CQDCMDStateMenu::ProcessRequest(CommonInfo& info) {
  bool sent = false;
  try {
    sent = BuildMenu(info);
  } catch (const std::bad_alloc&) {
    LogPrint("BuildMenu can not allocate memory");
    // Gives the log line below the real cause instead of a code left by some earlier call. It
    // follows the LogPrint so that logging cannot overwrite it.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!sent) LogPrint("BuildMenu failed error %d", static_cast<int>(GetLastError()));
  return sent;
}

}  // namespace quodeck::extension

/*
 * Strings together the inputs that shape a finished show answer, so that an answer in memory is
 * reused just for requests that would get the same bytes. The order of the parts is fixed, with
 * flags of one character between them. A part left out would let two different answers share a
 * key.
 */
#include "extension/commands/ShowAnswerKey.h"

#include <cstdint>

#include "platform/text/ci_string.h"

#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"

namespace quodeck::extension {

namespace {

constexpr std::int32_t kPartialAmountOption = 9;

void Put(std::string& key, std::string_view value) {
  // The length keeps neighbours apart: "ab" and "c" are written 2:ab1:c, while "a" and "bc" are
  // 1:a2:bc.
  key.append(std::to_string(value.size())).push_back(':');
  key.append(value);
}

void PutNumber(std::string& key, std::int64_t value) { Put(key, std::to_string(value)); }

void PutVariable(std::string& key, CommonInfo& info, const char* name) {
  std::string value;
  const bool found = info.GetServerVariable(name, value) == 1;
  Put(key, found ? std::string_view(value) : std::string_view());
  // Tells a variable that is missing (0:-) from one that is empty (0:+).
  key.push_back(found ? '+' : '-');
}

}  // namespace

std::string ShowAnswerKey(CommonInfo& info, std::string_view resolvedPath, std::string_view statusLine,
                          std::string_view contentType, bool noCache) {
  std::string key;
  key.reserve(256 + resolvedPath.size());
  Put(key, info.m_strLogonUser);
  Put(key, info.m_strUserSID);
  Put(key, resolvedPath);
  Put(key, statusLine);
  Put(key, contentType);
  key.push_back(noCache ? 'N' : 'C');
  // The count marks where the parameters end and the next fields begin.
  PutNumber(key, static_cast<std::int64_t>(info.m_mapParams.size()));
  for (const auto& [name, value] : info.m_mapParams) {
    Put(key, std::string_view(name.data(), name.size()));
    Put(key, std::string_view(value.data(), value.size()));
  }
  for (const char* name : {"SERVER_NAME", "SERVER_PORT", "HTTPS", "HTTP_Front-End-HTTPS"}) PutVariable(key, info, name);
  Put(key, info.m_strProxyURI);
  key.push_back(info.m_bInternetExplorer ? 'I' : 'O');
  PutNumber(key, info.m_wResourceLangID);
  PutNumber(key, info.m_nSettingID);
  PutNumber(key, info.m_nEngineID);

  const RequestInfo* request = info.Request();
  CQDGeneralSettings* settings = GeneralSettingsOf(request);
  if (settings == nullptr) {
    // '0' differs from 'S' and 's', so a key made without settings cannot equal one made with
    // them.
    key.push_back('0');
    return key;
  }
  key.push_back(settings->m_bSSLOffloaded ? 'S' : 's');
  const SettingsSetId set(info.m_nSettingID);
  // Read as the post-processing reads them, with its defaults.
  std::int32_t printing = 1;
  ci_string alert = "1";
  settings->GetSettingFromID(ID_PRINT_ENABLED, printing, set, EngineId(info.m_nEngineID));
  settings->GetSettingFromID(ID_PRINT_ALERT, alert, set, EngineId(info.m_nEngineID));
  PutNumber(key, printing);
  Put(key, std::string_view(alert.data(), alert.size()));
  std::int32_t amount = -1;
  const bool partial = settings->GetEngineOption(kPartialAmountOption, amount, EngineId(kEnginePdf), set);
  // A configured -1 ends in 2:-1+ and a missing option in 2:-1-, so the two stay apart.
  PutNumber(key, partial ? amount : -1);
  key.push_back(partial ? '+' : '-');
  return key;
}

}  // namespace quodeck::extension

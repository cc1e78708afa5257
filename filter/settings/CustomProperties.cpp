// The per-user custom properties of the service workers: values kept in the mailbox through
// EWS, with a copy of all of a user's values as one text in the "HiddenMessage" cache.
//
// Failures: an Exchange failure (initialisation, a read, a read with errors, a write) returns
// false and leaves the cache as it was, so a later request asks Exchange again instead of
// serving defaults for the cache's lifetime. Session ids appear only as their tags.
#include "filter/settings/CustomProperties.h"
#include "filter/settings/ItemIds.h"

#include "common/CQDUtil.h"
#include "common/Log.h"
#include "common/TextHelpers.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/win32/Errors.h"

namespace tervalis {

std::string UnescapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      const std::string_view rest = text.substr(i);
      if (rest.starts_with("&amp;")) {
        out.push_back('&');
        i += 5;
        continue;
      }
      if (rest.starts_with("&lt;")) {
        out.push_back('<');
        i += 4;
        continue;
      }
      if (rest.starts_with("&gt;")) {
        out.push_back('>');
        i += 4;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

namespace {

std::string OpenTag(const std::string& name) { return "<" + name + ">"; }
std::string CloseTag(const std::string& name) { return "</" + name + ">"; }

template <class List>
auto FindRecord(List& properties, std::uint32_t id) -> decltype(&properties.front()) {
  for (auto& p : properties) {
    if (p.ItemID == id) return &p;
  }
  return nullptr;
}

}  // namespace

void ParseXMLProperties(const std::string& text, CustomPropertyList& properties) {
  LogPrint("ParseXMLProperties begins");
  for (CustomProperty& p : properties) {
    p.Value = p.PropertyName.empty()
                  ? std::string()
                  : UnescapeXMLText(GetNextToken(text, OpenTag(p.PropertyName), CloseTag(p.PropertyName), 0));
  }
  LogPrint("ParseXMLProperties ends");
}

bool FindPropertyInXML(const std::string& text, CustomPropertyList& properties, std::uint32_t propertyId) {
  LogPrint("FindPropertyInXML begins %d", static_cast<int>(propertyId));
  CustomProperty* record = FindRecord(properties, propertyId);
  if (record == nullptr) {
    LogPrint("FindPropertyInXML didn't find the item %d in %s", static_cast<int>(propertyId), text.c_str());
    return false;
  }
  record->Updated = true;
  bool found = false;
  if (!record->PropertyName.empty()) {
    const std::size_t open = text.find(OpenTag(record->PropertyName));
    found = open != std::string::npos &&
            text.find(CloseTag(record->PropertyName), open + record->PropertyName.size() + 2) != std::string::npos;
  }
  LogPrint("FindPropertyInXML ends ID: %d, %s", static_cast<int>(propertyId), found ? "found" : "not found");
  return found;
}

void DumpCustomProperties(const CustomPropertyList& properties, std::string& text) {
  if (properties.empty()) {
    text += " Empty Custom properties ";
    return;
  }
  text += " ,Items count: " + std::to_string(properties.size());
  for (const CustomProperty& p : properties) {
    text += " \r\nItem ID: " + std::to_string(p.ItemID) + " ,SWID: " + std::to_string(p.SWID) +
            " ,Type: " + std::to_string(p.Type) + " ,GUID: " + p.GUID + " ,Property Name: " + p.PropertyName +
            " ,Value: " + p.Value + " ,Updated: " + (p.Updated ? "TRUE" : "FALSE");
  }
  text += "\r\n";
}

std::string SessionTag(const std::string& session) {
  return HmacSha256Base64("Quodeck filter session tag", session).substr(0, 16);
}

void LogEWSError(CTervalisGeneralSettings& settings, quodeck::directory::CExchangeAccess& client,
                 const std::string& session, const std::string& user, const std::string& ewsUrl, std::string message,
                 HRESULT hr, const std::string& authType, const std::string& dump) {
  message += " Username:" + user + " AuthType:" + authType + " Session: " + SessionTag(session) + " EWS: " + ewsUrl;
  std::string errorText;
  DWORD errorNumber = 0;
  if (SUCCEEDED(client.GetErrorInfo(errorText, errorNumber))) {
    if (!errorText.empty()) message += " " + errorText;
    if (errorNumber != 0) message += " " + std::to_string(errorNumber);
  }
  message += " Length: " + std::to_string(dump.size()) + "\r\n" + dump;
  LogPrint("LogEWSError Length %d %s", static_cast<int>(message.size()), message.c_str());
  settings.LogErrorEvent(static_cast<DWORD>(hr), EVENTLOG_WARNING_TYPE, "%s. HR: 0x%x", message.c_str(), hr);
}

}  // namespace tervalis

namespace {

using quodeck::directory::CExchangeAccess;
using quodeck::directory::ExchangePropertyList;
using tervalis::CustomPropertyList;

constexpr char kDefaultHiddenMessageCache[] = "HiddenMessage";

ExchangePropertyList ToExchange(const CustomPropertyList& properties) {
  ExchangePropertyList list;
  list.reserve(properties.size());
  for (const tervalis::CustomProperty& p : properties) list.push_back({p.GUID, p.Type, p.ItemID, p.Value, p.Updated});
  return list;
}

}  // namespace

std::string CTervalisGeneralSettings::HiddenMessageCacheName() const {
  return m_strHiddenMessageCacheName.empty() ? kDefaultHiddenMessageCache : m_strHiddenMessageCacheName;
}

CTervalisGeneralSettings::CustomPropertyList CTervalisGeneralSettings::DefaultCustomProperties() {
  return m_Handle.WithSettings([](const CTervalisSettings& settings) { return settings.DefaultCustomProperties(); });
}

bool CTervalisGeneralSettings::GetCustomProperties(std::string& user, CustomPropertyList& properties,
                                                   const std::string& ewsUrl, const std::string& session,
                                                   std::uint32_t propertyId, const std::string& authType,
                                                   const std::string& mailbox) {
  const bool reduced = ExtractUserName(user);
  const std::string tag = tervalis::SessionTag(session);
  LogPrint("GetCustomProperties begins User %s Session %s ID %d Auth %s", user.c_str(), tag.c_str(),
           static_cast<int>(propertyId), authType.c_str());
  if (!reduced) return false;

  bool result = false;
  std::string text;
  std::string cached;
  if (m_HiddenMessageCache.GetItem(HiddenMessageCacheName(), user, cached, tag) && !cached.empty()) {
    if (properties.empty()) properties = DefaultCustomProperties();
    const bool found = tervalis::FindPropertyInXML(cached, properties, propertyId);
    tervalis::ParseXMLProperties(cached, properties);
    if (found) {
      LogPrint("GetCustomProperties ends %d", 1);
      return true;
    }
    text = std::move(cached);
  } else {
    properties = DefaultCustomProperties();
    for (tervalis::CustomProperty& p : properties) p.Updated = true;
    result = true;
  }

  CExchangeAccess access;
  HRESULT hr = access.Initialize(m_Handle.Snapshot()->ReadItemOr(tervalis::item::kEwsVersion, 2), ewsUrl, mailbox.empty() ? nullptr : mailbox.c_str());
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "GetCustomProperties access to EWS failed hr 0x%x", hr);
    LogFilterEvent(EVENTLOG_ERROR_TYPE, "Zorbane Tervalis failed to access Exchange to get User Preferences for %s",
                   user.c_str());
    LogPrint("GetCustomProperties ends %d", 0);
    return false;
  }
  if (properties.empty()) {
    LogPrint("GetCustomProperties No Properties are available for User %s", user.c_str());
  } else {
    for (tervalis::CustomProperty& p : properties) p.Updated = true;
    ExchangePropertyList read = ToExchange(properties);
    hr = access.GetCustomProperties(read);
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "GetCustomProperties failed go with default for User %s", user.c_str());
      std::string dump;
      tervalis::DumpCustomProperties(properties, dump);
      tervalis::LogEWSError(*this, access, session, user, ewsUrl, "Zorbane Tervalis failed to get User Preferences for ",
                            hr, authType, dump);
      LogPrint("GetCustomProperties ends %d", 0);
      return false;
    }
    // Every record was flagged, so the read list matches the records one to one.
    for (std::size_t i = 0; i < properties.size() && i < read.size(); ++i) properties[i].Value = read[i].Value;
    BuildXMLProperties(text, properties);
  }
  if (text.empty()) {
    LogPrint("GetCustomProperties got an empty XML no properties User %s Session %s", user.c_str(), tag.c_str());
  } else if (m_HiddenMessageCache.AddItem(HiddenMessageCacheName(), user, text, tag)) {
    result = true;
  } else {
    LogPrint("GetCustomProperties failed to add item to cache for User %s", user.c_str());
    LogErrorEvent(static_cast<DWORD>(E_FAIL), EVENTLOG_ERROR_TYPE,
                  "GetCustomProperties failed to add item to cache for User %s. Session %s. HRESULT 0x%x", user.c_str(),
                  tag.c_str(), E_FAIL);
  }
  LogPrint("GetCustomProperties ends %d", result ? 1 : 0);
  return result;
}

bool CTervalisGeneralSettings::SetCustomProperties(std::string& user, CustomPropertyList& properties,
                                                   const std::string& ewsUrl, const std::string& session,
                                                   std::uint32_t propertyId, const std::string& authType,
                                                   const std::string& mailbox) {
  const bool reduced = ExtractUserName(user);
  const std::string tag = tervalis::SessionTag(session);
  LogPrint("SetCustomProperties begins User %s Session %s ID %d Auth %s", user.c_str(), tag.c_str(),
           static_cast<int>(propertyId), authType.c_str());
  if (!reduced) return false;

  bool result = false;
  CExchangeAccess access;
  HRESULT hr = access.Initialize(m_Handle.Snapshot()->ReadItemOr(tervalis::item::kEwsVersion, 1), ewsUrl, mailbox.empty() ? nullptr : mailbox.c_str());
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "SetCustomProperties access to EWS failed hr 0x%x", hr);
    std::string dump;
    tervalis::DumpCustomProperties(properties, dump);
    tervalis::LogEWSError(*this, access, session, user, ewsUrl,
                          "Zorbane Tervalis failed to access Exchange to set User Preferences for ", hr, authType, dump);
    LogPrint("SetCustomProperties ends %d", 0);
    return false;
  }
  if (properties.empty()) {
    LogPrint("SetCustomProperties No Properties are available for User %s", user.c_str());
  } else {
    hr = access.SetCustomProperties(ToExchange(properties));
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "SetCustomProperties to EWS failed hr 0x%x", hr);
      std::string dump;
      tervalis::DumpCustomProperties(properties, dump);
      tervalis::LogEWSError(*this, access, session, user, ewsUrl,
                            "Zorbane Tervalis failed to save User Preferences in Exchange for ", hr, authType, dump);
      LogPrint("SetCustomProperties ends %d", 0);
      return false;
    }
    result = true;
  }
  std::string text;
  BuildXMLProperties(text, properties);
  if (m_HiddenMessageCache.AddItem(HiddenMessageCacheName(), user, text, tag)) {
    result = true;
  } else {
    LogPrint("SetCustomProperties for %s failed to update in Cache", user.c_str());
    LogEvent(EVENTLOG_ERROR_TYPE, "SetCustomProperties for %s failed to update in Cache Session: %s", user.c_str(),
             tag.c_str());
  }
  LogPrint("SetCustomProperties ends %d", result ? 1 : 0);
  return result;
}

bool CTervalisGeneralSettings::RefreshCustomProperties(std::string& user, const std::string& session,
                                                       std::uint32_t propertyId) {
  const bool reduced = ExtractUserName(user);
  const std::string tag = tervalis::SessionTag(session);
  LogPrint("RefreshCustomProperties User %s Session %s ID %d", user.c_str(), tag.c_str(), static_cast<int>(propertyId));
  if (!reduced) return false;

  bool result = true;
  const CustomPropertyList defaults = DefaultCustomProperties();
  std::string text;
  if (m_HiddenMessageCache.GetItem(HiddenMessageCacheName(), user, text, tag) && !text.empty() &&
      RemovePropertyFromXML(text, defaults, propertyId) &&
      !m_HiddenMessageCache.AddItem(HiddenMessageCacheName(), user, text, tag)) {
    LogPrint("RefreshCustomProperties failed to refresh item to cache for User %s", user.c_str());
    LogEvent(EVENTLOG_ERROR_TYPE, "RefreshCustomProperties failed to refresh item to cache for User %s. Session %s.",
             user.c_str(), tag.c_str());
    result = false;
  }
  LogPrint("RefreshCustomProperties ends %d", result ? 1 : 0);
  return result;
}

bool CTervalisGeneralSettings::RemovePropertyFromXML(std::string& text, const CustomPropertyList& properties,
                                                     std::uint32_t propertyId) {
  LogPrint("RemovePropertyFromXML begins %d", static_cast<int>(propertyId));
  bool result = false;
  const tervalis::CustomProperty* record = tervalis::FindRecord(properties, propertyId);
  if (record == nullptr) {
    LogPrint("RemovePropertyFromXML didn't find the item %d", static_cast<int>(propertyId));
    LogEvent(EVENTLOG_ERROR_TYPE, "RemovePropertyFromXML %s didn't find the item %d", text.c_str(),
             static_cast<int>(propertyId));
  } else {
    result = true;
    const std::string open = "<" + record->PropertyName + ">";
    const std::string close = "</" + record->PropertyName + ">";
    const std::size_t start = record->PropertyName.empty() ? std::string::npos : text.find(open);
    const std::size_t end = start == std::string::npos ? std::string::npos : text.find(close, start + open.size());
    if (end != std::string::npos) {
      text.erase(start, end + close.size() - start);
      LogPrint("RemovePropertyFromXML ID: %d, %s removed", static_cast<int>(propertyId), record->PropertyName.c_str());
    }
  }
  LogPrint("RemovePropertyFromXML ends ID: %d, %d", static_cast<int>(propertyId), result ? 1 : 0);
  return result;
}

bool CTervalisGeneralSettings::BuildXMLProperties(std::string& text, const CustomPropertyList& properties) {
  LogPrint("BuildXMLProperties begins");
  bool result = true;
  if (text.empty()) {
    text = "<SETTINGS>";
    for (const tervalis::CustomProperty& p : properties) {
      if (p.PropertyName.empty()) {
        LogPrint("BuildXMLProperties got an empty property name for SW %s", std::to_string(p.SWID).c_str());
        continue;
      }
      text += "<" + p.PropertyName + ">" + EscapeXMLText(p.Value) + "</" + p.PropertyName + ">";
    }
    text += "</SETTINGS>";
  } else {
    static const std::string kRoot = "<SETTINGS>";
    for (const tervalis::CustomProperty& p : properties) {
      if (!p.Updated || p.PropertyName.empty()) continue;
      const std::string open = "<" + p.PropertyName + ">";
      const std::string close = "</" + p.PropertyName + ">";
      const std::string value = EscapeXMLText(p.Value);
      const std::size_t start = text.find(open);
      if (start != std::string::npos) {
        const std::size_t region = start + open.size();
        const std::size_t end = text.find(close, region);
        if (end != std::string::npos) text.replace(region, end - region, value);
        continue;
      }
      // A new element goes right after the opening root tag; a text too short to hold
      // "<SETTINGS></SETTINGS>", or without the root tag, is no properties text.
      const std::size_t root = text.size() > 10 ? text.find(kRoot) : std::string::npos;
      if (root == std::string::npos) {
        LogPrint("Invalid XML %s", text.c_str());
        LogEvent(EVENTLOG_ERROR_TYPE, "User Property wasn't updated. BuildXMLProperties got an invalid XML %s",
                 text.c_str());
        result = false;
        continue;
      }
      text.insert(root + kRoot.size(), open + value + close);
    }
  }
  LogPrint("BuildXMLProperties ends");
  return result;
}

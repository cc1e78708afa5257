// The per-user properties text of the service workers' custom properties and its helpers.
//
// The text: "<SETTINGS>", then "<name>" + value + "</name>" for each property, then
// "</SETTINGS>". It is never read by an XML parser: elements are found by exact, case-sensitive
// text search for "<name>" and "</name>". Values are kept escaped (& < > as &amp; &lt; &gt;)
// so that a value holding "</name>" cannot end its element early; reads unescape them.
//
// The text comes back from the cache and holds what users set: every helper takes any text
// and never fails on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "directory/CExchangeAccess.h"
#include "filter/settings/TervalisRecords.h"
#include "platform/win32/Types.h"

class CTervalisGeneralSettings;

namespace tervalis {

// The inverse of EscapeXMLText: &amp; &lt; &gt; back to & < > in one pass; anything else stays.
std::string UnescapeXMLText(std::string_view text);

// Every record's Value from the text: the unescaped text between the first "<name>" and the
// next "</name>" (to the end of the text when there is no closing tag), or empty when
// "<name>" is absent.
void ParseXMLProperties(const std::string& text, CustomPropertyList& properties);
// The first record with Item ID `propertyId` is flagged Updated; true when the text holds its
// "<name>" and, after it, "</name>". False when no record has that ID.
bool FindPropertyInXML(const std::string& text, CustomPropertyList& properties, std::uint32_t propertyId);
// Appends the readable list used in events: " Empty Custom properties " or " ,Items count: n"
// and one line per record, then "\r\n".
void DumpCustomProperties(const CustomPropertyList& properties, std::string& text);

// A stand-in for a session id in traces, events and cache keys (session ids are secrets):
// 16 characters of a keyed one-way hash; the same session always gives the same tag.
std::string SessionTag(const std::string& session);

// Trace and warning event of a failed Exchange exchange: `message` followed by the user, the
// authentication type, the session's tag, the EWS URL, the component's last error and the
// dump.
void LogEWSError(CTervalisGeneralSettings& settings, quodeck::directory::CExchangeAccess& client,
                 const std::string& session, const std::string& user, const std::string& ewsUrl, std::string message,
                 HRESULT hr, const std::string& authType, const std::string& dump);

}  // namespace tervalis

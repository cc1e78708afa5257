// The records of the filter's settings files: an ITEM, a URL rule and its finer conditions,
// a worker's custom property and one service worker. They live in namespace tervalis because
// the extension's settings have a SettingItem of their own and a test binary may link both.
//
// Texts kept as 8-bit text are UTF-8 (our thread code page).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/CBasicSettings.h"
#include "platform/com/Variant.h"
#include "platform/text/ci_string.h"

namespace tervalis {

// An ID text of this many characters or more makes the filter's files ignore the element
// (the base's own limit, 30, stays for the extension's files).
inline constexpr std::size_t kMaxIdTextLength = 20;

// One ITEM or CRITERION element.
struct SettingItem {
  std::int32_t ID = 0;
  platform::com::Bstr DESCR;        // null when the attribute is absent
  platform::com::Variant VALUE;     // the attribute's text; empty when absent

  // From an (ID, DESCR, VALUE) attribute list. False, `out` untouched, for a missing ID or an
  // ID text of kMaxIdTextLength characters or more.
  static bool FromTagItems(const CBasicSettings::ItemList& items, SettingItem& out);

  bool operator==(const SettingItem&) const = default;
};
using SettingItemMap = std::map<std::int32_t, SettingItem>;

// The integer value of an item: a VT_I4 as it is, a text through _wtoi (a null text gives
// true and leaves `out`); false for no item or another value type.
bool ItemNumber(const SettingItem* item, std::int32_t& out);
// Only a non-null text value.
bool ItemText(const SettingItem* item, std::string& out);
inline const SettingItem* FindItem(const SettingItemMap& items, std::int32_t id) {
  auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

// Writes an ITEM or CRITERION element's "ID", "DESCR" and "VALUE" (names 0 to 2 of `writer`)
// through the one item writer (XmlAttributeWriter::Item): VALUE as an integer for VT_I4, as
// text for a text. An item without DESCR or with another VALUE (one read without it: reading
// stops at the first missing attribute, so an item without DESCR lost its VALUE too) cannot be
// written back as the file holds it: the writer fails with E_FAIL after what could be
// written, and the Save of either file with it, before the file is touched. Unlike the
// extension's settings, the filter's files also refuse an item that has no VALUE at all.
void WriteSettingItem(XmlAttributeWriter& writer, const SettingItem& item);

// One EXCLUDEINFO or SEACHINFO element.
struct UrlRuleInfo {
  std::int32_t Type = 0;
  ci_string PAGE;
  ci_string SUBPAGE;
  ci_string SUBFOLDER;
  std::map<ci_string, ci_string> PARAM;  // query parameters that must be present (value: must equal when not empty)
  std::vector<ci_string> EXTENSIONS;
  std::vector<ci_string> CONTENTTYPES;
  bool operator==(const UrlRuleInfo&) const = default;
};

// One EXCLUDE or SUBSCRIBE element.
struct UrlRule {
  std::int32_t Type = 0;
  bool FOLDERONLY = false;  // true only when the attribute reads as the integer 1
  ci_string FOLDER;
  ci_string PAGE;
  ci_string SUBPAGE;
  std::vector<UrlRuleInfo> infos;
  std::vector<ci_string> CONTENTTYPES;
  bool operator==(const UrlRule&) const = default;
};
using UrlRuleList = std::vector<UrlRule>;

// The list forms a settings file keeps. A list: each entry followed by ";" (an empty list is
// an empty text). The parameter map, in key order: the name, then "=" and the value when the
// value is not empty, then ";". Reading them back (empty pieces dropped, a piece without "="
// a name with an empty value) gives the same list and map.
std::string JoinItems(const std::vector<ci_string>& list);
std::string JoinPairs(const std::map<ci_string, ci_string>& pairs);

// One PROPERTY element: a per-user preference a worker keeps in the mailbox. The workers see
// it through their own binary record, which the pipeline copies from this one.
struct CustomProperty {
  std::uint32_t SWID = 0;     // the declaring worker
  std::int32_t Type = 0;      // MAPI property type, handed to Exchange unchanged
  std::uint32_t ItemID = 0;   // workers name properties by it
  std::string Value;
  std::string GUID;           // property set, handed to Exchange unchanged
  std::string PropertyName;   // element name in the per-user properties text
  bool Updated = false;       // the records an Exchange read or write covers
  bool operator==(const CustomProperty&) const = default;
};
using CustomPropertyList = std::vector<CustomProperty>;

// (FROM, TO) path redirections.
using RedirectionList = std::vector<std::pair<std::string, std::string>>;

// One service worker.
struct ServiceWorkerSettings {
  std::int32_t ID = 0;
  std::string DESCR;
  SettingItemMap items;
  UrlRuleList subscriptions;  // SUBSCRIBE
  CustomPropertyList properties;
  UrlRuleList exclusions;  // EXCLUDE under SUBSCRIBTIONS
  RedirectionList redirections;
};
using ServiceWorkerPtr = std::shared_ptr<ServiceWorkerSettings>;

}  // namespace tervalis

#include "filter/settings/TervalisRecords.h"

namespace tervalis {

bool SettingItem::FromTagItems(const CBasicSettings::ItemList& items, SettingItem& out) {
  if (items.size() < 3) return false;
  const platform::com::Variant& id = items[0].value;
  if (id.vt() == VT_BSTR) {
    // The filter's files refuse an ID text of 20 characters or more (the base allows 29).
    if (!id.AsBstr() || id.AsUtf8().size() >= kMaxIdTextLength) return false;
  } else if (id.vt() != VT_I4) {
    return false;  // no ID attribute: the element has no defined ID and is skipped
  }
  CBasicSettings::ITEM item;
  if (!CBasicSettings::GetItemInt(items, item)) return false;
  out.ID = item.id;
  out.DESCR = item.name;
  out.VALUE = item.value;
  return true;
}

bool ItemNumber(const SettingItem* item, std::int32_t& out) {
  if (item == nullptr) return false;
  if (item->VALUE.vt() == VT_I4) {
    out = item->VALUE.AsI4();
    return true;
  }
  int value = out;
  if (!VariantToInt(value, item->VALUE, item->VALUE.vt())) return false;
  out = value;
  return true;
}

bool ItemText(const SettingItem* item, std::string& out) {
  return item != nullptr && VariantToString(item->VALUE, out);
}

void WriteSettingItem(XmlAttributeWriter& writer, const SettingItem& item) {
  writer.Item(item.ID, item.DESCR, item.VALUE);
  if (item.VALUE.vt() == VT_EMPTY) writer.Fail(E_FAIL);
}

std::string JoinItems(const std::vector<ci_string>& list) {
  std::string text;
  for (const ci_string& entry : list) text.append(entry.data(), entry.size()).push_back(';');
  return text;
}

std::string JoinPairs(const std::map<ci_string, ci_string>& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    text.append(name.data(), name.size());
    if (!value.empty()) text.append("=").append(value.data(), value.size());
    text.push_back(';');
  }
  return text;
}

}  // namespace tervalis

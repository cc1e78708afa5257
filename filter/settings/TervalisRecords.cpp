#include "filter/settings/TervalisRecords.h"

namespace tervalis {

bool SettingItem::FromTagItems(const CBasicSettings::ItemList&, SettingItem&) { return false; }
bool ItemNumber(const SettingItem*, std::int32_t&) { return false; }
bool ItemText(const SettingItem*, std::string&) { return false; }

}  // namespace tervalis

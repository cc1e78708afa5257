// The table that turns a browser language tag ("en-us", "fr", "es-mx") into a Windows locale
// id. The settings singleton keeps it as m_mapLocale and fills it with FillLocaleTable at every
// initialisation; lookups are exact, ignoring case, and a tag that is not listed yields 0.
#pragma once

#include <cstdint>
#include <map>

#include "platform/text/ci_string.h"

using LocaleTable = std::map<ci_string, std::uint16_t>;

// Inserts the 146 entries; a key already present keeps its value, so filling again changes
// nothing.
void FillLocaleTable(LocaleTable& table);

// The locale id of `tag` (whole tag, case-insensitive), 0 when not listed.
std::uint16_t LookupLocale(const LocaleTable& table, const ci_string& tag);

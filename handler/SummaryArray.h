// The document summary option (202) of a conversion: reads the source file's summary
// (CSummaryInfo), keeps the properties the settings set asks for, in the set's order, labels
// them in the user's language and packs them for the engine. The body of the conversion
// session's CreateSummary.
//
// The value is a two-dimensional array of VT_VARIANT, lower bounds 0, sized 2 by n: cell
// {0, i} holds row i's label and {1, i} its value, both VT_BSTR. It stays VT_EMPTY when the
// document has no summary or none of its properties is asked for.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

class ISettingsReader;

namespace quodeck::handler {

// `path`: the source document (UTF-8). `langId`: the request's language (0 without a request:
// the dates and labels are then English, 4105). `settingsSetId`: whose summary keys to use
// (ISettingsReader::GetEngineSummaryIds, from one settings snapshot). `settings`: the
// extension's settings reader (labels and keys); null reads as no keys.
// False when the summary cannot be read (not a compound file, broken, or without its
// DocumentSummaryInformation set): the conversion then sends no option 202. True otherwise,
// with `value` the array or VT_EMPTY.
bool BuildSummaryArray(const std::string& path, LANGID langId, std::int32_t settingsSetId,
                       ISettingsReader* settings, platform::com::Variant& value);

}  // namespace quodeck::handler

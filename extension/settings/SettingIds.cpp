/*
 * Holds the fixed table of setting ids and answers questions about it by binary search. The table
 * is a compile-time constant, so lookups need no lock and no set-up, and the pointers handed out
 * stay valid for the life of the process. Both ApplySettingDefault overloads go through
 * FindSettingIdInfo and differ in when they leave the caller's variable alone. Ids absent from the
 * table are not an error: the search gives null and the defaults change nothing. IsSecretSetting
 * works from named ids and does not consult the table.
 */
#include "extension/settings/SettingIds.h"

#include <algorithm>
#include <iterator>

namespace {

using enum SettingType;
using enum SettingLevel;

// Stands in the number-default column for "no default", which differs from a default of 0: id 5
// sets the caller's number to 0, while id 6 leaves it as it was.
constexpr std::optional<std::int32_t> kNone = std::nullopt;

// Ascending id; FindSettingIdInfo relies on the order.
constexpr SettingIdInfo kTable[] = {
    {1, "ID_INI_ROOT", Text, General, kNone, "",
     "root of the engine INI file: absolute, or relative to the install folder's Engine/ini folder; "
     "empty makes the settings load fail"},
    {2, "ID_OPEN_ENABLED", Number, Request, kNone, "", "flag of the response page (open button)"},
    {3, "ID_SAVE_ENABLED", Number, Request, kNone, "", "flag of the response page (save button)"},
    {4, "ID_RICH_ALLOWED", Number, Request, kNone, "", "rich conversion allowed; 0 forces the text conversion type"},
    {5, "ID_HIGH_SPEED", Number, Request, 0, "", "high-speed lists in force (0 off)"},
    {6, "ID_LIMIT_FILESIZE", Number, Request, kNone, "",
     "size limit in KB of a document to view; missing means no limit"},
    {7, "ID_VIRTUAL_FOLDER", Text, Set0, kNone, "X-Quodeck", "virtual folder name of the product's pages"},
    {9, "ID_CACHE_MINUTES", Number, Request, 30, "", "lifetime in minutes of converted folders and downloads"},
    {10, "ID_ENGINE0_OPTION", Number, Request, 60, "", "read by the handler for engine 0"},
    {11, "ID_FAST_POOL_THREADS", Number, General, 3, "", "threads of the fast conversion pool"},
    {12, "ID_LOG_TARGET", Number, LogSet, 1, "", "log sink: 1 shared-memory log, 2 log file"},
    {13, "ID_LOG_SIZE_KB", Number, LogSet, 1048576, "", "maximum log size in KB"},
    {14, "ID_LOG_LEVEL", Number, LogSet, 0, "", "log level: 1 or 10 on, 10 also sends every line to the event log"},
    {16, "ID_SERVER_CACHE_FOLDER", Text, General, kNone, "", "cache folder of the framework's server context"},
    {17, "ID_TEMP_PATH", Text, General, kNone, "",
     "temporary folder of downloads and converted folders; default: the module folder followed by Temp"},
    {19, "ID_SLOW_POOL_THREADS", Number, General, 3, "", "threads of the slow conversion pool"},
    {20, "ID_RETRIEVE_POOL_THREADS", Number, General, 0, "", "threads of the retrieve pool (0: two per processor)"},
    {22, "ID_ENABLE_BANNED_LIST", Number, Request, 0, "", "banned-extension check on"},
    {23, "ID_LOG_FILE_NAME", Text, LogSet, kNone, "", "log file name"},
    {24, "ID_DEFAULT_CONVERSION", Number, Request, 1, "", "conversion engine option"},
    {25, "", Text, Request, kNone, "", "conversion engine option"},
    {26, "", Text, Request, kNone, "", "conversion engine option"},
    {27, "", Text, Request, kNone, "", "conversion engine option"},
    {28, "", Number, Request, kNone, "", "conversion engine option"},
    {29, "", Number, Request, kNone, "", "conversion engine option"},
    {30, "ID_FAST_TO_SLOW_OVERFLOW", Number, Request, 0, "",
     "a text request may overflow from the full fast queue to the slow queue"},
    {31, "ID_ENGINE_CLASS_ID", Text, Request, kNone, "", "class id of the engine's component"},
    {32, "ID_ENGINE_ENABLED", Number, EngineMeasure, 1, "", "engine enabled"},
    {33, "ID_ENGINE_EXTENSIONS", Text, EngineMeasure, kNone, "", "the engine's extensions, each followed by ;"},
    {34, "ID_PDF_TEXT_BY_PDF_ENGINE", Number, Request, kNone, "", "read by the handler for engine 2"},
    {37, "ID_EWS_VERSION", Number, Request, kNone, "", "Exchange Web Services version"},
    {38, "ID_EWS_URL", Text, Request, kNone, "", "Exchange Web Services URL to use instead of the default"},
    {39, "ID_LOG_FOLDER", Text, LogSet, kNone, "", "log folder"},
    {42, "ID_BANNED_EXTENSIONS", Text, SetOnly, kNone, "", "banned extensions, ;-separated"},
    {45, "ID_DIRECT_ACCESS_RANGES", Text, SetOnly, kNone, "", "direct-access address ranges start;end;..."},
    {48, "ID_GROUP_SIDS", Text, Set0, kNone, "", "SID strings of groups, ;-separated"},
    {49, "ID_MORE_GROUP_SIDS", Text, Set0, kNone, "", "more SID strings of groups"},
    {50, "ID_SSO_ENABLED", Number, GeneralAndSet0, 0, "", "single sign-on through the bridge on"},
    {53, "ID_RETRIEVE_QUEUE_MAX", Number, General, 40, "", "maximum entries of the retrieve queue"},
    {54, "ID_SLOW_QUEUE_MAX", Number, General, 10, "", "maximum entries of the slow conversion queue"},
    {55, "ID_FAST_QUEUE_MAX", Number, General, 30, "", "maximum entries of the fast conversion queue"},
    {56, "ID_REQUEST_EXPIRY", Number, General, 20, "", "expiry of waiting requests in seconds"},
    {57, "ID_MONITOR_RETRIEVE_QUEUE", Number, General, 1, "", "the monitor expires requests in the retrieve queue"},
    {58, "ID_MONITOR_CONVERSION_QUEUES", Number, General, 1, "", "the monitor expires requests in the conversion queues"},
    {59, "ID_NUMBER_RESPONSE_PAGES", Number, General, kNone, "", "response pages are numbered (default set by the extension's start-up)"},
    {61, "ID_FOLDER_CACHE_MAX_KB", Number, Set0, kNone, "", "memory limit of the folder cache in KB (none: the framework's default)"},
    {62, "ID_ENCRYPT_FILES", Number, Request, 0, "", "encrypt the downloaded and converted files"},
    {65, "ID_PRINT_ENABLED", Number, Request, 1, "", "printing allowed (the viewer's Print link; 0 suppresses printing)"},
    {67, "", Number, Request, kNone, "", "choice of the resource library build"},
    {68, "ID_DEBUG_EWS_USER", Text, Request, kNone, "",
     "user for debugging the Exchange Web Services access (diagnostic switch only)", true},
    {69, "ID_DEBUG_EWS_PASSWORD", Text, Request, kNone, "",
     "password for debugging the Exchange Web Services access (diagnostic switch only)", true},
    {70, "ID_DEBUG_EWS_DOMAIN", Text, Request, kNone, "",
     "domain for debugging the Exchange Web Services access (diagnostic switch only)", true},
    {72, "ID_PRINT_ALERT", TextOrNumber, Request, 1, "1", "the converted pages' print alert (their bAlert)"},
    {73, "ID_SAVE_CONFIRMATION", Number, Request, kNone, "", "choice offered on the save page"},
    {74, "ID_RELOAD_SETTINGS", Number, General, 1, "", "reload of the settings files on"},
    {75, "ID_LOG_FILE_PER_MODULE", Number, LogSet, 0, "", "one log file per module"},
    {76, "ID_LOG_LIBRARY_OPTION", Number, LogSet, 1, "", "option value handed to the logging library"},
    {81, "ID_RELOAD_INTERVAL", Number, General, kNone, "",
     "reload interval of the settings files in minutes (default: the current interval, 15 at start)"},
    {84, "ID_DIRECTORY_CONFIG_TYPE", Number, General, 0, "", "directory configuration type (which user filter the lookup uses)"},
    {85, "ID_CLIENT_ADDRESS_SOURCE", Number, General, 0, "", "the client address comes from X-Forwarded-For (a trusted front end's only)"},
    {86, "ID_USER_CONVERSION_SHARE", Number, General, 50, "",
     "percentage of each pool's threads (conversion and retrieve) and of each queue's places one user may hold at once (at least one)"},
};

// Compares each entry with its predecessor and rejects equal ids as well as falling ones, so a
// duplicate is caught too. Gaps are fine: 7 followed by 9 passes.
constexpr bool Ascending() {
  for (std::size_t i = 1; i < std::size(kTable); ++i) {
    if (kTable[i - 1].id >= kTable[i].id) return false;
  }
  return true;
}
// Stops the build when a row is added in the wrong place; otherwise the binary search could miss
// entries that are present, and their readers would silently go without defaults.
static_assert(Ascending(), "the setting-id table must be in ascending id");

}  // namespace

// Null means the id has no row, so callers must test the result before using it. The entry belongs
// to the table and must not be freed.
const SettingIdInfo* FindSettingIdInfo(std::int32_t id) {
  // Finds the first row whose id is not below the one asked for, which need not be a match: 8
  // lands on the row of 9, and 87 lands on the end.
  const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                                   [](const SettingIdInfo& info, std::int32_t v) { return info.id < v; });
  // The end test must come first, since the end position cannot be dereferenced. The id comparison
  // then turns a near miss, such as 9 found for 8, into null.
  return (it != std::end(kTable) && it->id == id) ? &*it : nullptr;
}

// The array has no end marker, so a caller must walk it by `count`. Some rows, such as 25 to 29
// and 67, have an empty key name, so the id is the field to identify a row by.
const SettingIdInfo* SettingIdTable(std::size_t& count) {
  count = std::size(kTable);
  return kTable;
}

// The same three ids carry the `secret` flag in the table. Neither place is derived from the
// other, so a new secret setting has to be entered in both to keep them in agreement. An id not
// named here gives false, whether or not it has a row.
bool IsSecretSetting(std::int32_t id) {
  return id == ID_DEBUG_EWS_USER || id == ID_DEBUG_EWS_PASSWORD || id == ID_DEBUG_EWS_DOMAIN;
}

// The type of `out` selects the overload. This one looks only at the number default and not at the
// setting's type, so 72, which may be text or number, gives 1 here and "1" through the text
// overload. Since `out` may come back unchanged, the caller should give it a value first: 13 sets
// it to 1048576, but 81 keeps whatever was there.
void ApplySettingDefault(std::int32_t id, std::int32_t& out) {
  const SettingIdInfo* info = FindSettingIdInfo(id);
  if (info != nullptr && info->numberDefault) out = *info->numberDefault;
}

// Unlike the number overload, this one overwrites `out` even when the entry has no default of its
// own: 7 gives "X-Quodeck", while 23 gives an empty text and discards what was there.
void ApplySettingDefault(std::int32_t id, std::string& out) {
  const SettingIdInfo* info = FindSettingIdInfo(id);
  // Number rows also have an empty text default, so without the type test asking for one of them
  // would wipe the caller's text.
  if (info != nullptr && info->type != SettingType::Number) out = std::string(info->textDefault);
}

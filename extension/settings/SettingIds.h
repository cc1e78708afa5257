// Setting ids, settings-set ids and engine ids, and the table of the setting ids the extension
// reads, with their types, the level readers ask at and the default a reader keeps when the read
// fails.
//
// Settings-set ids and engine ids have types of their own so that the lookups, whose argument
// orders differ (GetSettingFromID takes set then engine, GetEngineOption and GetHighSpeedAction
// take engine then set), cannot be called with the two swapped: SettingsSetId{-1} and
// EngineId{0} never convert into each other or from a bare integer.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abi/EngineIds.h"

struct SettingsSetId {
  std::int32_t value = 0;
  constexpr explicit SettingsSetId(std::int32_t v) : value(v) {}
  constexpr auto operator<=>(const SettingsSetId&) const = default;
  // The general items: no settings set has this id (unless a file defines one).
  static constexpr SettingsSetId General() { return SettingsSetId(-1); }
};

struct EngineId {
  std::int32_t value = 0;
  constexpr explicit EngineId(std::int32_t v) : value(v) {}
  constexpr auto operator<=>(const EngineId&) const = default;
  // "No engine" for the general level.
  static constexpr EngineId None() { return EngineId(-1); }
};

// The setting ids the code reads. A reader names its setting with one of these, never with a
// number or an id of its own: each has its entry (type, level, default) in the table of
// SettingIds.cpp under the same key name, and a test checks that every id a reader asks for is
// there.
inline constexpr std::int32_t ID_INI_ROOT = 1;
inline constexpr std::int32_t ID_OPEN_ENABLED = 2;
inline constexpr std::int32_t ID_SAVE_ENABLED = 3;
inline constexpr std::int32_t ID_RICH_ALLOWED = 4;
inline constexpr std::int32_t ID_HIGH_SPEED = 5;
inline constexpr std::int32_t ID_LIMIT_FILESIZE = 6;
inline constexpr std::int32_t ID_VIRTUAL_FOLDER = 7;
inline constexpr std::int32_t ID_CACHE_MINUTES = 9;
inline constexpr std::int32_t ID_ENGINE0_OPTION = 10;
inline constexpr std::int32_t ID_FAST_POOL_THREADS = 11;
inline constexpr std::int32_t ID_LOG_TARGET = 12;
inline constexpr std::int32_t ID_LOG_SIZE_KB = 13;
inline constexpr std::int32_t ID_LOG_LEVEL = 14;
inline constexpr std::int32_t ID_SERVER_CACHE_FOLDER = 16;
inline constexpr std::int32_t ID_TEMP_PATH = 17;
inline constexpr std::int32_t ID_SLOW_POOL_THREADS = 19;
inline constexpr std::int32_t ID_RETRIEVE_POOL_THREADS = 20;
inline constexpr std::int32_t ID_ENABLE_BANNED_LIST = 22;
inline constexpr std::int32_t ID_LOG_FILE_NAME = 23;
inline constexpr std::int32_t ID_DEFAULT_CONVERSION = 24;
inline constexpr std::int32_t ID_FAST_TO_SLOW_OVERFLOW = 30;
inline constexpr std::int32_t ID_ENGINE_CLASS_ID = 31;
inline constexpr std::int32_t ID_ENGINE_ENABLED = 32;
inline constexpr std::int32_t ID_ENGINE_EXTENSIONS = 33;
inline constexpr std::int32_t ID_PDF_TEXT_BY_PDF_ENGINE = 34;
inline constexpr std::int32_t ID_EWS_VERSION = 37;
inline constexpr std::int32_t ID_EWS_URL = 38;
inline constexpr std::int32_t ID_LOG_FOLDER = 39;
inline constexpr std::int32_t ID_BANNED_EXTENSIONS = 42;
inline constexpr std::int32_t ID_DIRECT_ACCESS_RANGES = 45;
inline constexpr std::int32_t ID_GROUP_SIDS = 48;
inline constexpr std::int32_t ID_MORE_GROUP_SIDS = 49;
inline constexpr std::int32_t ID_SSO_ENABLED = 50;
inline constexpr std::int32_t ID_RETRIEVE_QUEUE_MAX = 53;
inline constexpr std::int32_t ID_SLOW_QUEUE_MAX = 54;
inline constexpr std::int32_t ID_FAST_QUEUE_MAX = 55;
inline constexpr std::int32_t ID_REQUEST_EXPIRY = 56;
inline constexpr std::int32_t ID_MONITOR_RETRIEVE_QUEUE = 57;
inline constexpr std::int32_t ID_MONITOR_CONVERSION_QUEUES = 58;
inline constexpr std::int32_t ID_NUMBER_RESPONSE_PAGES = 59;
inline constexpr std::int32_t ID_FOLDER_CACHE_MAX_KB = 61;
inline constexpr std::int32_t ID_ENCRYPT_FILES = 62;
inline constexpr std::int32_t ID_PRINT_ENABLED = 65;
inline constexpr std::int32_t ID_DEBUG_EWS_USER = 68;
inline constexpr std::int32_t ID_DEBUG_EWS_PASSWORD = 69;
inline constexpr std::int32_t ID_DEBUG_EWS_DOMAIN = 70;
inline constexpr std::int32_t ID_PRINT_ALERT = 72;
inline constexpr std::int32_t ID_SAVE_CONFIRMATION = 73;
inline constexpr std::int32_t ID_RELOAD_SETTINGS = 74;
inline constexpr std::int32_t ID_LOG_FILE_PER_MODULE = 75;
inline constexpr std::int32_t ID_LOG_LIBRARY_OPTION = 76;
inline constexpr std::int32_t ID_RELOAD_INTERVAL = 81;
inline constexpr std::int32_t ID_DIRECTORY_CONFIG_TYPE = 84;
inline constexpr std::int32_t ID_CLIENT_ADDRESS_SOURCE = 85;
inline constexpr std::int32_t ID_USER_CONVERSION_SHARE = 86;

// Engine option (OPTIONS/OPTION of engine 8) that goes into every engine 0 array as option 226.
inline constexpr std::int32_t kEngine8OptionForIni = 1;
inline constexpr std::int32_t kEngineForIniOption = 8;
inline constexpr std::int32_t kIniExtraOptionId = 226;

enum class SettingType { Number, Text, TextOrNumber };

// Which settings set and engine the readers ask for.
enum class SettingLevel {
  General,        // set -1: the general items
  Set0,           // settings set 0, engine 0
  GeneralAndSet0, // read at both
  Request,        // the request's settings set and engine
  LogSet,         // the set the log set-up runs for, engine 0
  SetOnly,        // read from a set's own items at load time, no fall-back
  EngineMeasure,  // a MEASURE of an engine, read directly
};

struct SettingIdInfo {
  std::int32_t id;
  std::string_view keyName;  // the code's name for it, where it has one
  SettingType type;
  SettingLevel level;
  // What a reader keeps when the read fails; none when the reader derives it (the text says how).
  std::optional<std::int32_t> numberDefault;
  std::string_view textDefault;
  std::string_view meaning;
  // Values that must never reach a log, an event or a page (the debug EWS credentials).
  bool secret = false;
};

// The entry of `id`, or null for an id the system does not read.
const SettingIdInfo* FindSettingIdInfo(std::int32_t id);
// Every entry, in ascending id.
const SettingIdInfo* SettingIdTable(std::size_t& count);
// True for the settings whose values are secrets (68, 69, 70).
bool IsSecretSetting(std::int32_t id);

// Puts the table's default for `id` into `out`. A number takes the entry's number default; a
// number setting without one (its reader derives the default, e.g. 81 keeps the current
// interval) leaves `out` as it is. A text takes the entry's text default, empty when it has
// none (a reader that derives one, e.g. 17, does so from the empty text). An id without an
// entry leaves `out` as it is.
void ApplySettingDefault(std::int32_t id, std::int32_t& out);
void ApplySettingDefault(std::int32_t id, std::string& out);

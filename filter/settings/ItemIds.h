// The item ids the filter reads: one constant per item, named for what the item holds. A reader
// names its item with one of these, never with a number of its own.
#pragma once

#include <cstdint>

namespace tervalis {

// The general items of "TervalisSettings.xml" (TERVALISSETTINGS).
namespace item {
inline constexpr std::int32_t kPassThroughUrls = 6;      // URL fragments the filter leaves alone
inline constexpr std::int32_t kLogTarget = 12;           // 1 shared memory, 2 file
inline constexpr std::int32_t kLogSizeKB = 13;
inline constexpr std::int32_t kLogLevel = 14;            // 1 or 10 switches the log on
inline constexpr std::int32_t kCacheMaxItems = 16;       // "HiddenMessage"
inline constexpr std::int32_t kCacheLifetime = 17;
inline constexpr std::int32_t kLargestResponse = 21;     // the largest body that may be buffered
inline constexpr std::int32_t kLogFileName = 23;
inline constexpr std::int32_t kEwsVersion = 37;          // handed to the Exchange component
inline constexpr std::int32_t kEwsUrl = 38;              // the EWS address
inline constexpr std::int32_t kLogFolder = 39;
inline constexpr std::int32_t kADCacheMaxItems = 60;     // "ADUserConfig"
inline constexpr std::int32_t kADCacheLifetime = 61;
inline constexpr std::int32_t kRefreshEnabled = 74;      // 0: the criteria file is never reloaded
inline constexpr std::int32_t kLogPerModule = 75;
inline constexpr std::int32_t kLogLibraryOption = 76;
inline constexpr std::int32_t kIgnoreUserAgents = 77;    // ID_INGNORE_USER_AGENTS
inline constexpr std::int32_t kLeaveLoopback = 78;
inline constexpr std::int32_t kTraceDomain = 80;
inline constexpr std::int32_t kAddHeaders = 82;          // ID_ADD_HEADERS
inline constexpr std::int32_t kResponseHeaderMode = 83;  // 1 add when missing, 2 set or add
inline constexpr std::int32_t kRemoteClientIP = 84;      // set "X-Remote-Client-IP:" (missing: 1)
inline constexpr std::int32_t kForwardedAddress = 85;    // take a front end's "X-Forwarded-For"
inline constexpr std::int32_t kRemoveAcceptEncoding = 86;  // remove "Accept-Encoding:" (missing: 1)
}  // namespace item

// The items of one SERVICEWORKER element.
namespace worker_item {
inline constexpr std::int32_t kPath = 1;
inline constexpr std::int32_t kLoad = 2;
inline constexpr std::int32_t kOrder = 3;
inline constexpr std::int32_t kName = 4;
inline constexpr std::int32_t kAppPools = 6;
inline constexpr std::int32_t kSkipProxied = 7;
}  // namespace worker_item

// The general items of the criteria file ("ZBCriteria.xml").
namespace criteria_item {
inline constexpr std::int32_t kEnableRSA = 50;      // only traced
inline constexpr std::int32_t kReloadMinutes = 81;  // the file's reload interval
inline constexpr std::int32_t kLookupMode = 84;     // the directory lookup's mode
}  // namespace criteria_item

}  // namespace tervalis

// The extension's request record: the framework's record first, then the product's fields. It
// lives from a request's arrival to its completion, passes from the web server's thread to the
// retrieve and conversion threads, and is handed to the handler library, which only reads it.
// Both libraries are built against this one layout.
//
// Allocated zero-filled from the extension's request heap with `cbSize` = sizeof(RequestInfo).
// Texts are NUL-terminated UTF-8; a writer never lets one fill its array.
#pragma once

#include <cstddef>
#include <type_traits>

#include "abi/RequestFramework.h"
#include "platform/win32/Types.h"

class ISettingsReader;

// Command numbers of nCommand (the command-name map fills them from the "cmd" parameter).
enum QuodeckCommand : LONG {
  kCommandViewAttachment = 1,    // "viewattachment"
  kCommandCancelAttachment = 2,  // "cancelattachment"
  kCommandPrint = 3,             // "print"
  kCommandClose = 4,             // "close"
  kCommandShow = 5,              // "show"
  kCommandMenu = 6,              // "menu"
  kCommandGetFile = 7,           // "GetFile"
};

// The framework part is the first member, so a RequestInfo* and its FrameworkRequest* are one
// address (standard layout): the framework hands the record around as a FrameworkRequest*.
struct RequestInfo {
  FrameworkRequest base;
  ISettingsReader* pSettings;     // the extension's settings, as the handler reads them
  char szCacheID[256];            // cache (secure) id of the converted document
  char szMsgIDHash[256];          // product hash of the document's message id, decimal
  char szFileNameHash[256];       // product hash of the document's file name
  LONG nCommand;                  // QuodeckCommand
  LONG nBrowserType;              // 1 other or older browser, 2 Internet Explorer 5.5 or later
  LONG nPartialAmount;            // amount of a partial conversion; -1 for a whole one
  char szPrintPath[1024];         // folder of the converted document to print
  char szPassword[512];           // document password
  LONG nSettingID;                // settings-set id of the request
  LONG nEngineID;                 // conversion-engine id of the request
  char szLanguage[256];           // the user's language code ("en")
  LANGID wLangID;                 // resource language id (4105 when none of the library's)
};

static_assert(std::is_standard_layout_v<RequestInfo> && std::is_trivial_v<RequestInfo>);
static_assert(offsetof(RequestInfo, base) == 0);
static_assert(offsetof(RequestInfo, pSettings) == 144);
static_assert(offsetof(RequestInfo, szCacheID) == 152);
static_assert(offsetof(RequestInfo, szMsgIDHash) == 408);
static_assert(offsetof(RequestInfo, szFileNameHash) == 664);
static_assert(offsetof(RequestInfo, nCommand) == 920);
static_assert(offsetof(RequestInfo, nBrowserType) == 924);
static_assert(offsetof(RequestInfo, nPartialAmount) == 928);
static_assert(offsetof(RequestInfo, szPrintPath) == 932);
static_assert(offsetof(RequestInfo, szPassword) == 1956);
static_assert(offsetof(RequestInfo, nSettingID) == 2468);
static_assert(offsetof(RequestInfo, nEngineID) == 2472);
static_assert(offsetof(RequestInfo, szLanguage) == 2476);
static_assert(offsetof(RequestInfo, wLangID) == 2732);
static_assert(sizeof(RequestInfo) == 2736);

// The record behind a framework request, or null when the record is not the extension's (too
// small for its size field to be one).
inline RequestInfo* AsRequestInfo(FrameworkRequest* request) {
  if (request == nullptr || request->cbSize < sizeof(RequestInfo)) return nullptr;
  return reinterpret_cast<RequestInfo*>(request);
}

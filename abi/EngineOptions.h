// The option ids the handler library sends a conversion engine with IConversionEngine::SetOption
// (abi/IConversionEngine.h), and the product error numbers an engine's failures carry. Both
// sides compile these values; they are part of the binary contract.
//
// Order of a run: the standard options (195 to 197), then the settings' option bundle
// (SetBunchOptions), then 198 to 201 and 209, then the request's options, which may send 209
// again; then Convert. A print sends its own list, then Print. Texts are VT_BSTR (UTF-16 of the
// handler's UTF-8 text), numbers VT_I4; "setting n" is the engine's integer setting n of the
// conversion's settings set, sent as a number the engine interprets.
#pragma once

#include "abi/ErrorNumbers.h"
#include "platform/win32/Types.h"

namespace engine_option {

// Standard options.
inline constexpr LONG kResourcePath = 195;        // text: the product's resource library
inline constexpr LONG kLogModuleBased = 222;      // number: setting 75 (only when set)
inline constexpr LONG kLogModuleBased2 = 223;     // number: setting 76 (only when set)
inline constexpr LONG kCircularLog = 192;         // number: 1 when the log wraps
inline constexpr LONG kMaxLogSize = 194;          // number: the log's size limit
inline constexpr LONG kLogPath = 193;             // text: the log file's path
inline constexpr LONG kLogLevel = 191;            // number
inline constexpr LONG kDateType = 197;            // number
inline constexpr LONG kSummaryStart = 198;        // text put before the document summary
inline constexpr LONG kSummaryEnd = 199;          // text put after it
inline constexpr LONG kSummaryField = 200;        // text: the pattern of one summary field
inline constexpr LONG kEmptySummary = 201;        // number: 1 to show an empty summary
inline constexpr LONG kDefaultConversion = 209;   // number

// Options of one conversion request.
inline constexpr LONG kConversionType = 178;      // number: 1 text, 2 rich
inline constexpr LONG kUserAgent = 187;           // text: the browser's HTTP_USER_AGENT
inline constexpr LONG kQueryString = 188;         // text: the request's query string
inline constexpr LONG kCloseUrl = 184;            // text
inline constexpr LONG kShowFileUrl = 179;         // text: the URL the pages link each other through
inline constexpr LONG kOutputFolder = 48;         // text: the folder of the output page
inline constexpr LONG kProductUrl = 183;          // text
inline constexpr LONG kSetting10 = 182;           // number: setting 10
inline constexpr LONG kLanguage = 190;            // text: the user's language tag
inline constexpr LONG kLanguageId = 196;          // number: its LANGID
inline constexpr LONG kSummary = 202;             // VT_ARRAY|VT_VARIANT: the document summary rows
inline constexpr LONG kPassword = 203;            // text: the document password (only when given)
inline constexpr LONG kSetting4 = 204;            // number: setting 4
inline constexpr LONG kFallbackMessage = 205;     // text: the fallback engine's message (engine 6)
// text: an address the fallback page links to (engine 6, with 205): the text view of the
// document a rich view could not convert. An engine that does not know it shows 205 alone,
// which ends with the same address as text.
inline constexpr LONG kFallbackLink = 230;
inline constexpr LONG kFileName = 206;            // text: the document's file name
inline constexpr LONG kOwaBuild = 215;            // text
inline constexpr LONG kOwaTheme = 216;            // text
inline constexpr LONG kPrexp = 217;               // number
inline constexpr LONG kBackgroundColour = 207;    // text: hexadecimal colour, no "#"
inline constexpr LONG kBlockedExtensions = 208;   // text: extensions, each followed by ";"
inline constexpr LONG kClient = 211;              // text: "owa"
inline constexpr LONG kCacheId = 212;             // text
inline constexpr LONG kMessageIdHash = 189;       // text
inline constexpr LONG kSetting6 = 214;            // number: setting 6
inline constexpr LONG kSetting72 = 220;           // number: setting 72
inline constexpr LONG kSetting65 = 221;           // number: setting 65
inline constexpr LONG kConvertedPages = 224;      // number: 1, engine 2 only

// Options of a print request (besides 187, 188, 189, 212, 48, 190, 203, 183).
inline constexpr LONG kPrintFolder = 213;         // text: the folder of the converted pages to print
inline constexpr LONG kSettingsSetId = 210;       // number

}  // namespace engine_option

// Product error numbers: the low word of an engine's FACILITY_ITF failure (EngineErrorHresult),
// the ones the handler treats specially (their values: abi/ErrorNumbers.h).
// Other numbers are passed on to the user's error page as they are.
namespace engine_error {
inline constexpr DWORD kNoNumber = 0;          // the handler reports it as 6
inline constexpr DWORD kFallback175 = error_number::kFallback175;  // the fallback page shows message 175
inline constexpr DWORD kFallback176 = error_number::kFallback176;  // the fallback page shows message 176
// The fallback page shows message 177 (176 outside a request); from the general engine on a
// PDF document the handler answers 100 instead.
inline constexpr DWORD kFallback177 = error_number::kUnreadable;
// The document needs its password (option 203).
inline constexpr DWORD kPasswordRequired = error_number::kPasswordRequired;
}  // namespace engine_error

// The product error numbers: the small numbers that end a request of the extension or the
// handler library with the user's localised error page (the settings' error-number table turns
// each into the id of its page text), and that a conversion engine's failure carries as the low
// word of its FACILITY_ITF HRESULT (EngineErrorHresult). Every part names a number it gives or
// tests for with one of these, never with a number or a constant of its own; one number is one
// page text, so a part whose failure differs in detail still gives the number whose text fits.
// An engine's documented list (text_error, general_error, pdf_error) and the handler's
// engine_error (abi/EngineOptions.h) keep their own names, with their values from here.
// NumberHomesTest (label common) names every second definition.
#pragma once

#include <cstdint>

namespace error_number {

// From an engine: the fallback page shows its message 175.
inline constexpr std::int32_t kFallback175 = 7;
// The source cannot be read (the fallback page's message 177; from the general engine on a PDF
// document, the handler asks for its password).
inline constexpr std::int32_t kUnreadable = 8;
// The document is over a size, page or memory limit.
inline constexpr std::int32_t kTooLarge = 30;
// The document could not be downloaded or copied from its store.
inline constexpr std::int32_t kRetrieveFailed = 31;
// The request is malformed: a parameter missing or refused, a reserved file name.
inline constexpr std::int32_t kBadRequest = 32;
// The document could not be stored on this server: no room left on its disk, say.
inline constexpr std::int32_t kNotSaved = 35;
// The page closes the viewer's window.
inline constexpr std::int32_t kCloseWindow = 42;
// The document is binary and of no kind the engine knows.
inline constexpr std::int32_t kNotRecognised = 45;
// The document is damaged, or not of the kind its name promises.
inline constexpr std::int32_t kDamaged = 46;
// Nothing to print: no converted pages to print.
inline constexpr std::int32_t kNothingToPrint = 47;
// A page or picture could not be written.
inline constexpr std::int32_t kNotWritten = 48;
// The engine's helper program failed: it died, broke a limit or ran past its time.
inline constexpr std::int32_t kHelperFailed = 49;
// Nothing handles it: no or an unknown command, or no converter for the document's kind.
inline constexpr std::int32_t kNotSupported = 50;
// The request lacks the user's hash.
inline constexpr std::int32_t kNoUserHash = 51;
// The engine cannot be made or configured (its class is not registered, say).
inline constexpr std::int32_t kEngineUnavailable = 52;
// From an engine: the fallback page shows its message 176.
inline constexpr std::int32_t kFallback176 = 57;
// The server is busy (its conversion queues are full, or it is stopping): the user may try
// again in a moment.
inline constexpr std::int32_t kServerBusy = 62;
// The document is not (any more) in the cache, or its converted folder is gone.
inline constexpr std::int32_t kNotCached = 59;
// No settings set matches the request.
inline constexpr std::int32_t kNoSettingsSet = 65;
// The request has no user agent (the settings' table has no text of its own for it).
inline constexpr std::int32_t kNoUserAgent = 66;
// The document's extension is banned.
inline constexpr std::int32_t kBanned = 67;
// The cached document may not be served: its entry is unusable, or the session lacks the proof
// of the document's password.
inline constexpr std::int32_t kCacheEntryRefused = 68;
// The document needs its password (engine option 203), or the one given is wrong.
inline constexpr std::int32_t kPasswordRequired = 100;

}  // namespace error_number

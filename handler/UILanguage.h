// Browser-language resolution of the handler: from a request's Accept-Language text, the
// language code the handler's pages and messages are served in, and the LANGID of the first
// language the browser lists.
//
// The reading is deliberately loose, and callers rely on its exact results:
// - quality values are never looked at: the tags count in the order of the header;
// - after the first tag, a piece counts only up to its ";" and keeps a blank that follows the
//   comma (" en" matches no row); a piece without a parameter is joined with the next piece
//   that has one ("ko,de,fr;q=0.5" requests "ko" and "de,fr"), or dropped when none follows;
// - a row matches by characters, not subtags ("fil-PH" is served in "fi");
// - the LANGID comes from the first tag alone (or the whole text when it holds no comma, so
//   "en;q=0.8" gives 0), whichever tag gives the language code.
//
// Nothing here keeps state: the supported-language table is the caller's, the LANGID table a
// constant, so any number of conversion threads may call at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/GeneralSettingsBase.h"
#include "platform/win32/Types.h"

namespace quodeck::handler {

// Resolves `acceptLanguage` (HTTP_ACCEPT_LANGUAGE as received, any bytes).
// - `table`: when empty, filled with the 26 default rows first; a filled table is used as it is.
// - `languageCode`: written only when a row matches (with that row's code); otherwise it keeps
//   the caller's value.
// - `langId`: always written: LanguageTagToLangId of the first tag, 0 when it is in no row.
// True when a row matched and the code it gave is not empty.
bool ResolveUILanguage(const std::string& acceptLanguage, std::string& languageCode, LANGID& langId,
                       SupportedLanguageList& table);

// Walks `requestedTags` in order and, for each, the rows of `table` in order. A row with an
// empty tag matches any requested tag; otherwise a row matches a requested tag at least as long
// as the row's tag that begins with it, ignoring ASCII case (an empty requested tag matches only
// an empty row tag). On the first match writes the row's code to `languageCode` and returns that
// requested tag's position; returns requestedTags.end() (code untouched) when nothing matched.
std::vector<std::string>::const_iterator FindSupportedLanguage(const std::vector<std::string>& requestedTags,
                                                               const SupportedLanguageList& table,
                                                               std::string& languageCode);

// The LANGID of `tag`, compared whole and ignoring ASCII case with a fixed list of 132 browser
// tags (first equal row wins; "pt" is Portugal, 0x0816; "gd" is 0x043C; "zh" and "es-uy" are not
// listed); 0 for any other tag. Always S_OK.
HRESULT LanguageTagToLangId(std::string_view tag, LANGID& langId);

}  // namespace quodeck::handler

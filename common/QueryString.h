// A request's query string as named parameters, parsed one way by every reader (the extension's
// intake and response page, the handler's intake), so that no two readers can disagree on what
// a request asked for.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "platform/text/ci_string.h"

// The whole text is %XX-decoded first (UnescapeURL: "+" stays "+", a stray "%" is kept), then
// split at "&" (empty pieces are skipped: "a=1&&b=2" gives a and b) and each piece at its first
// "=" (a piece without one is a parameter whose value is its name). Names compare ignoring
// case; when a name comes again its first value stays. Parameters already in `params` stay.
// An empty query gives true and adds nothing.
//
// Decoding before splitting is the product's rule: an escaped "&" or "=" inside a value splits
// it. Values that must keep such bytes travel Base64-encoded (fn, URL, WR340U1).
bool ParseQueryString(std::string_view query, std::map<ci_string, ci_string>& params);

// The lookups every reader of the parsed parameters uses. FindParam: true and `value` when
// `params` holds `name` (ignoring case); false, `value` unchanged, otherwise. FindParamInt: the
// same, the value read as atoi does (leading blanks, sign, digits; anything else 0), saturating
// at the 32-bit limits instead of overflowing.
bool FindParam(const std::map<ci_string, ci_string>& params, const ci_string& name, ci_string& value);
bool FindParamInt(const std::map<ci_string, ci_string>& params, const ci_string& name, std::int32_t& value);

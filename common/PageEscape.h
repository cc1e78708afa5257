// Escapers for request-derived values written into the product's pages, one for each place a
// value can land. HTML text and attributes use EscapeHTML (common/TextHelpers.h).
//
//   EscapeJsString   inside a JavaScript string literal ('...' or "..."), also when the script
//                    sits in an HTML <script> element: the value can neither end the string
//                    nor the element, nor break the line.
//   EncodeQueryValue a value (or a name) of a URL's query: nothing of it can start another
//                    parameter or leave the query.
//   IsPageColour     the colour parameters of the pages (586bwew3): 3 or 6 hex digits; any
//                    other value is replaced by the page's default colour.
#pragma once

#include <string>
#include <string_view>

// Every byte that could end or escape the literal is written as \uXXXX: backslash, both quotes,
// "<", ">", "&", every control byte (CR and LF among them) and DEL; the UTF-8 forms of U+2028
// and U+2029 (line ends to JavaScript) are written as \u2028 and \u2029. Other bytes, UTF-8
// included, pass unchanged.
std::string EscapeJsString(std::string_view text);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 "-" "." "_" "~") with
// upper-case hex digits ("a b&c" gives "a%20b%26c").
std::string EncodeQueryValue(std::string_view text);

// True for exactly 3 or 6 hexadecimal digits (either case), without "#".
bool IsPageColour(std::string_view text);

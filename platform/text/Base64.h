// Base64 of the standard alphabet (RFC 4648 section 4): the one decoder and encoder of the tree,
// for readers that pass over what is not Base64 (query values, stored ids) and for the strict
// reader of untrusted tokens (an Authorization header). The log masker also reads the URL-safe
// alphabet (section 5), as anyone reading a log could.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// What DecodeBase64 does with a character outside the alphabet:
//   Skip    passes over it;
//   Refuse  passes over "=", blanks, tabs and line breaks only; any other character fails;
//   Strict  takes the exact form only: a length that is a multiple of 4, "=" only as the one or
//           two last characters, no bits set after the last whole byte; anything else fails
//           (no blanks, no line breaks, no missing padding).
enum class Base64Others { Skip, Refuse, Strict };

// The letters for 62 and 63: the standard "+" and "/", or either those or the URL-safe "-" and
// "_" (a text may mix them).
enum class Base64Alphabet { Standard, Either };

// Base64 of `text` into `bytes`, zero bytes kept: every four characters give three bytes, a
// final group of 2 or 3 characters 1 or 2 bytes, a single one none. False when `others` refuses
// the text: `bytes` is then empty and what was decoded of it wiped (a token may hold a password).
bool DecodeBase64(std::string_view text, std::string& bytes, Base64Others others = Base64Others::Skip,
                  Base64Alphabet alphabet = Base64Alphabet::Standard);

// Every byte (zero bytes included) in the standard alphabet, with "=" padding and no line breaks.
std::string EncodeBase64(std::string_view bytes);

}  // namespace platform::text

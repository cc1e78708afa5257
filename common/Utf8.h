// UTF-8 checks and conversions the request intake and the command states use to decide
// whether a file name or a parameter arrived as UTF-8, and to turn it into UTF-16 or 8-bit
// text. None of them logs.
#pragma once

#include <string>

// Position of the first byte at which [first, last) stops being well-formed UTF-8, or last.
// A byte above F4 or a continuation byte where a sequence should begin is returned itself; a
// bad following byte is returned (after E0 the first must be A0-BF, after ED 80-9F, after F0
// 90-BF); a range that ends inside a sequence returns the sequence's lead. C0/C1 leads and
// the second byte after F4 are not narrowed further.
const unsigned char* FindInvalidUTF8(const unsigned char* first, const unsigned char* last);
inline const char* FindInvalidUTF8(const char* first, const char* last) {
  return reinterpret_cast<const char*>(FindInvalidUTF8(reinterpret_cast<const unsigned char*>(first),
                                                       reinterpret_cast<const unsigned char*>(last)));
}

// The legality test of the published UTF-8 sample code (the revision without a special rule
// for ED): overlong leads C0/C1, leads above F4, five- and six-byte forms, a bad second byte
// after E0, F0 or F4 and a text that ends inside a sequence are invalid; three-byte
// encodings of surrogates pass. An empty or null text is valid.
bool IsValidUTF8(const char* text);

// UTF-8 to UTF-16 up to the first zero; invalid sequences become U+FFFD. Null or empty
// gives an empty text. Callers that must tell bad input apart test it with FindInvalidUTF8.
std::u16string Utf8ToWide(const char* text);

// One byte per character: bytes 01-7E are copied, 7F is dropped; a well-formed sequence for
// U+0080-U+00FF gives its ISO 8859-1 byte; any other character, and every invalid or overlong
// sequence or stray byte, gives "?". A multi-byte sequence never yields 0, ".", "/" or "\". A
// sequence cut off by the end of the text ends the conversion.
std::string Utf8ToSingleByte(const char* text);

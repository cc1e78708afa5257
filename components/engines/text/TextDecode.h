// Turns the bytes of a text document into clean UTF-8 for the text engine's readers.
//
// The encoding comes from the bytes alone: a UTF-8 byte-order mark, a UTF-16 one (little or
// big endian), else UTF-8 when every byte sequence is well-formed UTF-8, else Windows-1252
// (the code page of a Western Windows desktop, where a text without a mark most often comes
// from). Whatever the input, the result is well-formed UTF-8 that holds no byte a page could
// misread: line ends are "\n" (CR LF and a lone CR both become LF), the only control
// characters left are tab and LF (form feed becomes LF); every other control character (NUL
// among them), DEL and a C1 control is dropped; an unpaired surrogate, an ill-formed UTF-8 or
// UTF-16 sequence and a byte Windows-1252 leaves undefined becomes U+FFFD. The mark itself is
// dropped.
#pragma once

#include <string>
#include <string_view>

namespace quodeck::textengine {

enum class SourceEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE, Windows1252 };

struct DecodedText {
  std::string utf8;
  SourceEncoding encoding = SourceEncoding::Utf8;
};

DecodedText DecodeText(std::string_view bytes);

// Appends `codePoint` to `out` as the decoder would: the control and surrogate rules above
// apply (a control appends nothing), a CR becomes LF (the caller joins CR LF itself).
void AppendCleanCodePoint(std::string& out, char32_t codePoint);

// The Unicode character of a Windows-1252 byte; U+FFFD for the five undefined ones.
char32_t Windows1252ToUnicode(unsigned char byte);

}  // namespace quodeck::textengine

// Stencils: the ".srf" text files a request's script path names. A stencil is text with tags:
//
//   {{handler Quodeck.dll/Default}}<html>{{Header}} ... {{Hello}}</html>
//
// The handler directive names the handler library and the handler in it; it comes before every
// other tag (text may precede it) and only once. Every other `{{Name}}` (letters, digits, "_")
// is a replacement tag the handler renders; everything else is text, sent byte for byte (the
// line break after the directive included). Spaces and tabs inside the braces are ignored.
//
// The library is named by its logical ".dll" name (".so" is taken too) and stands for the ".so"
// of the same stem in the stencil's own folder: a name with "/", "\" or "..", an absolute name
// or one of another kind is refused, so a stencil never reaches a library elsewhere.
// A stencil never holds a NUL byte (handlers get its text as a C string).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::framework {

struct StencilPiece {
  enum Kind { kText, kTag };
  Kind kind;
  std::string text;  // the text, or the tag's name

  friend bool operator==(const StencilPiece&, const StencilPiece&) = default;
};

struct Stencil {
  std::string library;  // as written: "Quodeck.dll"
  std::string handler;  // "Default"
  std::vector<StencilPiece> pieces;  // text and tags in order; adjacent texts are one piece
};

// Parses `text` into `out`. False with a one-line reason in `error` (and `out` unspecified)
// for: no handler directive, a second one, a tag before it, a bad library or handler name, an
// unterminated or empty tag, a tag name of other characters, a NUL byte.
bool ParseStencil(std::string_view text, Stencil& out, std::string& error);

// The file name of a stencil's library in the stencil's folder: the stem of `library` with
// ".so" ("Quodeck.dll" -> "Quodeck.so"). The name must have passed ParseStencil.
std::string StencilLibraryFileName(const std::string& library);

// Whether `name` is a library name a stencil may give (see above).
bool IsStencilLibraryName(std::string_view name);

}  // namespace platform::framework

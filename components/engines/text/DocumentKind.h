// What the text engine makes of a document: plain text, HTML or one of three pictures.
//
// The file name the handler sends (option 206) decides between text and HTML, and whether the
// document must be a picture; without a name the engine knows, the bytes decide. A picture is
// always recognised by its bytes, never by its name: a name that promises a picture over bytes
// that are none is a damaged document, and the copied file takes the extension of what the
// bytes are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quodeck::textengine {

enum class DocumentKind { Text, Html, Picture };
enum class PictureType { Png, Jpeg, Gif };

// The kind the file name's extension names (ignoring case; the name may carry a folder path
// with "/" or "\"): txt, text, log, csv, tsv, ini, md, json, xml, eml give text; htm, html, xht,
// xhtml give HTML; png, jpg, jpeg, jpe, jfif, gif give a picture; anything else none.
std::optional<DocumentKind> KindFromFileName(std::string_view fileName);

// The picture the bytes begin with: the PNG signature, a JPEG start-of-image marker (FF D8 FF)
// or "GIF87a" / "GIF89a".
std::optional<PictureType> SniffPicture(std::string_view bytes);
// The extension of a picture's copy (".png", ".jpg", ".gif").
std::string_view PictureExtension(PictureType type);

// Whether decoded text reads as HTML: its first 1024 bytes, after white space, begin with
// "<!doctype html", "<html", "<head", "<body" or a comment, or hold "<html" anywhere (case
// ignored).
bool LooksLikeHtml(std::string_view text);

// Whether raw bytes hold a NUL byte outside a UTF-16 document (a byte-order mark at the start):
// a document of no known kind with NUL bytes is binary, not text.
bool LooksBinary(std::string_view bytes);

}  // namespace quodeck::textengine

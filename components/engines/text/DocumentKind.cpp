/*
 * Classifies a document by its name's extension or by its content. The public functions share no
 * state and never call one another, so combining their answers is left to the caller. An empty
 * optional means no match, not an error.
 */
#include "components/engines/text/DocumentKind.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace quodeck::textengine {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined
  // behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsOneOf(const std::string& value, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

std::optional<DocumentKind> KindFromFileName(std::string_view fileName) {
  const std::size_t slash = fileName.find_last_of("/\\");
  // The folder goes first so that a dot in it can't pass for the extension: "a.b/readme" gives
  // none.
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = Lower(fileName.substr(dot + 1));
  if (IsOneOf(extension, {"txt", "text", "log", "csv", "tsv", "ini", "md", "json", "xml", "eml"})) {
    return DocumentKind::Text;
  }
  if (IsOneOf(extension, {"htm", "html", "xht", "xhtml"})) return DocumentKind::Html;
  if (IsOneOf(extension, {"png", "jpg", "jpeg", "jpe", "jfif", "gif"})) return DocumentKind::Picture;
  return std::nullopt;
}

std::optional<PictureType> SniffPicture(std::string_view bytes) {
  // substr clamps to the input's length, so input shorter than a signature just compares unequal.
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return PictureType::Png;
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return PictureType::Jpeg;
  if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") return PictureType::Gif;
  return std::nullopt;
}

std::string_view PictureExtension(PictureType type) {
  switch (type) {
    case PictureType::Png: return ".png";
    case PictureType::Jpeg: return ".jpg";
    case PictureType::Gif: return ".gif";
  }
  return ".png";
}

bool LooksLikeHtml(std::string_view text) {
  const std::string head = Lower(text.substr(0, 1024));
  const std::size_t start = head.find_first_not_of(" \t\n");
  if (start == std::string::npos) return false;
  const std::string_view first = std::string_view(head).substr(start);
  for (const std::string_view prefix : {"<!doctype html", "<html", "<head", "<body", "<!--"}) {
    if (first.substr(0, prefix.size()) == prefix) return true;
  }
  // Catches pages with something else ahead of the root tag, such as an XML declaration, within
  // the same 1024 bytes.
  return head.find("<html") != std::string::npos;
}

bool LooksBinary(std::string_view bytes) {
  // UTF-16 text is full of NUL bytes ("A" is 41 00 in little-endian), so a byte-order mark must be
  // checked before the search.
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") return false;
  return bytes.find('\0') != std::string_view::npos;
}

}  // namespace quodeck::textengine

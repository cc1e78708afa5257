// What the PDF engine and quodeck-pdf-helper say to each other over the helper's framed channel
// (platform/process/FramedChannel.h): one request frame from the engine, then answer frames
// from the helper: a "page" frame per converted page, then one "end" frame, or one "fail"
// frame at any point. The helper works on hostile input, so the engine treats every answer as
// untrusted: the decoders here are strict (known fields only, bounded numbers and sizes, each
// field at most once but words) and the engine still cleans and escapes every text it takes.
//
// A frame is a list of fields, each written as
//     <name> SP <decimal length> LF <length bytes of value> LF
// with a name of 1-16 lower-case letters and a length of at most 9 digits without a leading 0
// (but "0" itself). Nothing may follow the last field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quodeck::pdfengine {

using Field = std::pair<std::string, std::string>;

std::string EncodeFields(const std::vector<Field>& fields);
// False on any deviation from the form above, or more than `maxFields` fields.
bool DecodeFields(std::string_view frame, std::vector<Field>& fields, std::size_t maxFields);

inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;    // one page's text and words
inline constexpr std::size_t kMaxPageTextBytes = 1u << 20;  // a page's text
inline constexpr std::size_t kMaxWordsPerPage = 20000;
inline constexpr int kMaxPageCount = 100000;                // any page number above is nonsense
inline constexpr int kLayerUnits = 10000;                   // word places: 1/10000 of the page
inline constexpr int kMaxWorkers = 64;                      // pages worked on at once by one helper

struct HelperRequest {
  enum class Mode { Convert, Scan };
  Mode mode = Mode::Convert;
  std::string source;    // absolute path of the PDF
  std::string password;  // empty: none
  int type = 1;          // 1 text, 2 text and a picture per page
  int firstPage = 1;     // from 1
  int lastPage = 0;      // 0: to the end
  int maxPages = 500;    // more pages to convert than this: fail TooLarge
  // How many pages the helper works on at once (1..kMaxWorkers; absent: 1). The pages still
  // come back one by one in page order.
  int workers = 1;
};
std::string EncodeRequest(const HelperRequest& request);
bool DecodeRequest(std::string_view frame, HelperRequest& request);

// A word of a page's text layer: its box in 1/10000 of the page's width and height from the
// top left corner (0..kLayerUnits each; x+w and y+h no more than kLayerUnits).
struct LayerWord {
  int x = 0, y = 0, w = 0, h = 0;
  std::string text;
  bool operator==(const LayerWord&) const = default;
};

struct HelperAnswer {
  enum class Kind { Page, End, Fail };
  enum class Reason { None, PasswordRequired, Damaged, TooLarge, OutOfMemory, Unreadable, Internal };
  Kind kind = Kind::Fail;
  // Page
  int page = 0;                  // the page's number in the document, from 1
  std::string text;              // the page's text (UTF-8 as the helper read it: not yet clean)
  std::string picture;           // type 2: the PNG's file name in the helper's work folder
  std::vector<LayerWord> words;  // type 2
  // End
  int pageCount = 0;      // pages in the document
  int textlessPages = 0;  // pages of those looked at without any text (scanned pictures)
  // Fail
  Reason reason = Reason::None;
  std::string message;  // the helper's words, for the log only (never shown to the user)

  bool operator==(const HelperAnswer&) const = default;
};
std::string EncodeAnswer(const HelperAnswer& answer);
// Strict: a page number outside 1..kMaxPageCount, a picture name other than "page-<n>.png",
// a text above kMaxPageTextBytes, more than kMaxWordsPerPage words, a word box outside the
// page, or a count out of range are all refused.
bool DecodeAnswer(std::string_view frame, HelperAnswer& answer);

}  // namespace quodeck::pdfengine

// The records the office client and quodeck-office-helper exchange, one record per frame.
//
// A record is a sequence of fields, each a one-byte tag, a four-byte little-endian length and
// that many bytes. The parsers are strict: an unknown tag, a length past the end, a repeated
// single field, a number that is not a plain decimal in range or a missing required field
// rejects the whole record. The helper's answer is untrusted input for the server (the helper
// reads hostile documents, so a compromised helper may say anything): the client parses it with
// ParseAnswer and then still checks that every file it names lies in the request's work folder.
//
// Exchange: after loading the office suite the helper sends one answer with status Ready; then
// for each request exactly one answer. The helper never writes anything else on its channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/office/SheetModel.h"

namespace quodeck::office::protocol {

// Frames larger than these are refused by the reading side.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

struct Request {
  std::string source;      // absolute path of the document
  std::string workFolder;  // absolute path of the folder the output goes to
  int type = 1;            // 1 text, 2 rich
  std::string password;    // empty: none
  int maxPages = 0;        // 0: all
  bool hang = false;       // test hook: the helper stops answering (asleep)
  bool spin = false;       // test hook: the helper stops answering, busy on every processor it gets
};

// Wire values: keep them stable (they cross the process boundary).
enum class AnswerStatus : std::uint8_t {
  Ok = 0, PasswordRequired = 1, WrongPassword = 2, Damaged = 3, Unsupported = 4, Failed = 5,
  Ready = 6,
};
enum class AnswerKind : std::uint8_t { Text = 0, Spreadsheet = 1, Presentation = 2, Drawing = 3 };

struct Answer {
  AnswerStatus status = AnswerStatus::Failed;
  std::string description;
  AnswerKind kind = AnswerKind::Text;
  std::vector<std::string> pageTexts;
  std::string htmlFile;
  // Byte offsets into htmlFile where the document starts a new page (its page breaks), strictly
  // increasing, each inside the file (not 0). A fact about the file, never markup: the engine
  // splits the file there before its sanitiser reads each part.
  std::vector<std::uint64_t> htmlPageStarts;
  std::vector<std::string> slidePictures;
  std::vector<std::string> slideTexts;
  // Type 2 spreadsheets: the cells of each sheet (SheetModel.h), instead of an HTML file.
  std::vector<Sheet> sheets;
};

std::string EncodeRequest(const Request& request);
// Empty when the frame is not a well-formed request (see the rules above).
std::optional<Request> ParseRequest(std::string_view frame);

std::string EncodeAnswer(const Answer& answer);
// Empty when the frame is not a well-formed answer. Field values are not checked for meaning
// here (paths, texts): the caller does that against its request. Beyond the rules above: page
// starts must increase; a sheet's rows and cells stay within kMaxSheetRows, kMaxSheetColumns
// and kMaxCellTextBytes, a cell's spans within those counts, a covered cell has no text and no
// span, and a row or cell comes only after the sheet (row) it belongs to.
//
// Sheet fields, in order: a sheet (its name), then at most once its used size ("<rows>,<columns>"),
// then its rows, each a row field ("" or "h" for a header row) followed by its cells, each
// "<kind>,<colspan>,<rowspan>," and the text, kind "s" text, "n" number, "c" covered.
std::optional<Answer> ParseAnswer(std::string_view frame);

}  // namespace quodeck::office::protocol

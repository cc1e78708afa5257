/*
 * Turns requests and answers into flat byte records and back, one record per frame. Both encoders
 * append fields through Put, and both parsers walk them with Fields, switch on the tag and return
 * nullopt at the first broken rule. Single fields are tracked by local flags, which also tell at
 * the end whether the required ones came. Sheets are nested by order alone: a size, row or cell
 * field belongs to the latest sheet or row, so encoder and parser must agree on the sequence.
 * Nothing is shared between calls.
 */
#include "components/engines/office/HelperProtocol.h"

#include <algorithm>
#include <charconv>

namespace quodeck::office::protocol {
namespace {

// Field tags. Request and answer tags share one space so a frame of one kind never parses as
// the other.
enum Tag : std::uint8_t {
  // These numbers are the wire format. A new tag needs a case in the matching parser as well as a
  // line in the encoder, since both parsers refuse a tag they have no case for.
  kSource = 1, kWorkFolder = 2, kType = 3, kPassword = 4, kMaxPages = 5, kHang = 6, kSpin = 7,
  kStatus = 20, kDescription = 21, kKind = 22, kPageText = 23, kHtmlFile = 24,
  kSlidePicture = 25, kSlideText = 26, kPageStart = 27, kSheet = 28, kSheetSize = 29, kRow = 30, kCell = 31,
};

// At most this many repeated fields (pages, slides) in one answer.
constexpr std::size_t kMaxRepeated = 100000;

// Appends one field. Tag 3 with the value "2" becomes the bytes 03 01 00 00 00 32. The value is
// copied raw, so it may hold commas, newlines or zero bytes without escaping.
void Put(std::string& out, std::uint8_t tag, std::string_view value) {
  out.push_back(static_cast<char>(tag));
  const auto n = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(value);
}

void PutInt(std::string& out, std::uint8_t tag, long value) { Put(out, tag, std::to_string(value)); }

// Walks the fields of a frame; false from Next at the end or on a malformed field (`bad`).
class Fields {
 public:
  // Only a view is kept, and the values Next hands out point into the same bytes, so the frame
  // must outlive them. The parsers copy what they keep.
  explicit Fields(std::string_view frame) : rest_(frame) {}
  bool Next(std::uint8_t& tag, std::string_view& value) {
    if (rest_.empty()) return false;
    // A field takes at least five bytes, one for the tag and four for the length; an empty value
    // is exactly that long.
    if (rest_.size() < 5) { bad_ = true; return false; }
    tag = static_cast<std::uint8_t>(rest_[0]);
    std::uint32_t n = 0;
    // The step through unsigned char matters where char is signed: a byte such as 0x80 would
    // otherwise be sign-extended and set the higher bytes of the length too.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[1 + i])) << (8 * i);
    // Compared with what is left after the header, which the check above keeps from going below
    // zero. With 8 bytes left, a length of 3 fits and 4 is refused.
    if (n > rest_.size() - 5) { bad_ = true; return false; }
    value = rest_.substr(5, n);
    rest_.remove_prefix(5 + n);
    return true;
  }
  // Next returns false both at a proper end and on a malformed field, so callers must ask this
  // after their loop or a truncated frame would pass as complete.
  bool Bad() const { return bad_; }

 private:
  std::string_view rest_;
  bool bad_ = false;
};

// A plain decimal (no sign, no spaces, no leading zeros past the first digit) in [lo, hi].
bool ParseInt(std::string_view text, long lo, long hi, long& value) {
  // Nine digits at most means 999999999 at most, which fits even a 32-bit long. With the digit
  // check below, from_chars cannot fail, so its result is not looked at.
  if (text.empty() || text.size() > 9) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) if (c < '0' || c > '9') return false;
  long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

// "<a>,<b>" of two numbers ParseInt accepts, each in [lo, hi]; `rest` is what follows a third
// comma when `rest` is given (then that comma is required).
bool ParsePair(std::string_view text, long lo, long hi, long& a, long& b, std::string_view* rest = nullptr) {
  // For "2,3,x,y" with `rest` given, a is 2, b is 3 and `rest` is "x,y". Without `rest` the whole
  // tail must be the second number, so "2,3,4" fails on its second comma.
  const std::size_t first = text.find(',');
  if (first == std::string_view::npos) return false;
  std::string_view tail = text.substr(first + 1);
  std::size_t second = tail.size();
  if (rest != nullptr) {
    second = tail.find(',');
    if (second == std::string_view::npos) return false;
    *rest = tail.substr(second + 1);
  }
  return ParseInt(text.substr(0, first), lo, hi, a) && ParseInt(tail.substr(0, second), lo, hi, b);
}

// A cell field's value (the comment of ParseAnswer).
bool ParseCell(std::string_view value, SheetCell& cell) {
  // The text comes last and is not split further, so it may contain commas: "n,1,2,4,5" is a
  // number cell with colspan 1, rowspan 2 and the text "4,5".
  if (value.size() < 2 || value[1] != ',') return false;
  switch (value[0]) {
    case 's': cell.kind = CellKind::Text; break;
    case 'n': cell.kind = CellKind::Number; break;
    case 'c': cell.kind = CellKind::Covered; break;
    default: return false;
  }
  long cols = 0, rows = 0;
  std::string_view text;
  // ParsePair takes one range for both numbers, so the row limit is applied to both here and the
  // columns are held to their own limit on the next line.
  if (!ParsePair(value.substr(2), 1, static_cast<long>(kMaxSheetRows), cols, rows, &text)) return false;
  if (cols > static_cast<long>(kMaxSheetColumns) || text.size() > kMaxCellTextBytes) return false;
  if (cell.kind == CellKind::Covered && (cols != 1 || rows != 1 || !text.empty())) return false;
  cell.colspan = static_cast<std::uint32_t>(cols);
  cell.rowspan = static_cast<std::uint32_t>(rows);
  cell.text = text;
  return true;
}

char CellKindLetter(CellKind kind) {
  switch (kind) {
    case CellKind::Number: return 'n';
    case CellKind::Covered: return 'c';
    // Text leaves the switch to reach the return below, which also gives a letter for a value
    // outside the enum.
    case CellKind::Text: break;
  }
  return 's';
}

// Sets a single-occurrence field; false when it was already set.
bool Once(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

}  // namespace

// Password, hang and spin are left out when unset, because ParseRequest refuses an empty password
// and any hook value but "1".
std::string EncodeRequest(const Request& request) {
  std::string out;
  Put(out, kSource, request.source);
  Put(out, kWorkFolder, request.workFolder);
  PutInt(out, kType, request.type);
  if (!request.password.empty()) Put(out, kPassword, request.password);
  PutInt(out, kMaxPages, request.maxPages);
  if (request.hang) PutInt(out, kHang, 1);
  if (request.spin) PutInt(out, kSpin, 1);
  return out;
}

std::optional<Request> ParseRequest(std::string_view frame) {
  Request r;
  bool source = false, work = false, type = false, password = false, maxPages = false, hang = false, spin = false;
  Fields fields(frame);
  std::uint8_t tag = 0;
  std::string_view value;
  while (fields.Next(tag, value)) {
    long n = 0;
    switch (tag) {
      case kSource:
        if (!Once(source) || value.empty()) return std::nullopt;
        r.source = value;
        break;
      case kWorkFolder:
        if (!Once(work) || value.empty()) return std::nullopt;
        r.workFolder = value;
        break;
      case kType:
        if (!Once(type) || !ParseInt(value, 1, 2, n)) return std::nullopt;
        r.type = static_cast<int>(n);
        break;
      case kPassword:
        if (!Once(password) || value.empty()) return std::nullopt;
        r.password = value;
        break;
      case kMaxPages:
        if (!Once(maxPages) || !ParseInt(value, 0, 100000, n)) return std::nullopt;
        r.maxPages = static_cast<int>(n);
        break;
      case kHang:
        if (!Once(hang) || value != "1") return std::nullopt;
        r.hang = true;
        break;
      case kSpin:
        if (!Once(spin) || value != "1") return std::nullopt;
        r.spin = true;
        break;
      default:
        return std::nullopt;
    }
  }
  // Source, work folder and type are required. A missing page limit leaves maxPages at 0, which
  // means all pages.
  if (fields.Bad() || !source || !work || !type) return std::nullopt;
  return r;
}

std::string EncodeAnswer(const Answer& answer) {
  std::string out;
  PutInt(out, kStatus, static_cast<long>(answer.status));
  if (!answer.description.empty()) Put(out, kDescription, answer.description);
  PutInt(out, kKind, static_cast<long>(answer.kind));
  for (const auto& t : answer.pageTexts) Put(out, kPageText, t);
  if (!answer.htmlFile.empty()) Put(out, kHtmlFile, answer.htmlFile);
  for (const auto& p : answer.slidePictures) Put(out, kSlidePicture, p);
  for (const auto& t : answer.slideTexts) Put(out, kSlideText, t);
  for (const std::uint64_t start : answer.htmlPageStarts) PutInt(out, kPageStart, static_cast<long>(start));
  for (const Sheet& sheet : answer.sheets) {
    Put(out, kSheet, sheet.name);
    // A size past what the parser reads is said as its largest (the view says "more" either way).
    const auto most = [](std::uint64_t n) { return std::to_string(std::min<std::uint64_t>(n, 999999999)); };
    Put(out, kSheetSize, most(sheet.usedRows) + "," + most(sheet.usedColumns));
    for (const SheetRow& row : sheet.rows) {
      Put(out, kRow, row.header ? "h" : "");
      for (const SheetCell& cell : row.cells) {
        Put(out, kCell, std::string(1, CellKindLetter(cell.kind)) + "," + std::to_string(cell.colspan) + "," +
                            std::to_string(cell.rowspan) + "," + cell.text);
      }
    }
  }
  return out;
}

std::optional<Answer> ParseAnswer(std::string_view frame) {
  Answer a;
  bool status = false, description = false, kind = false, html = false;
  bool sheetSize = false;  // the current sheet's size was given
  bool inRow = false;      // a row of the current sheet is open
  Fields fields(frame);
  std::uint8_t tag = 0;
  std::string_view value;
  // The limit holds for each list separately, not for the answer as a whole.
  auto add = [](std::vector<std::string>& list, std::string_view v) {
    if (list.size() >= kMaxRepeated) return false;
    list.emplace_back(v);
    return true;
  };
  while (fields.Next(tag, value)) {
    long n = 0;
    switch (tag) {
      case kStatus:
        // The upper bound is the last enumerator, so a status added after Ready is refused until
        // this bound is moved. The kind's bound, Drawing, works the same way.
        if (!Once(status) || !ParseInt(value, 0, static_cast<long>(AnswerStatus::Ready), n)) return std::nullopt;
        a.status = static_cast<AnswerStatus>(n);
        break;
      case kDescription:
        if (!Once(description)) return std::nullopt;
        a.description = value;
        break;
      case kKind:
        if (!Once(kind) || !ParseInt(value, 0, static_cast<long>(AnswerKind::Drawing), n)) return std::nullopt;
        a.kind = static_cast<AnswerKind>(n);
        break;
      case kPageText:
        if (!add(a.pageTexts, value)) return std::nullopt;
        break;
      case kHtmlFile:
        if (!Once(html) || value.empty()) return std::nullopt;
        a.htmlFile = value;
        break;
      case kSlidePicture:
        if (value.empty() || !add(a.slidePictures, value)) return std::nullopt;
        break;
      case kSlideText:
        if (!add(a.slideTexts, value)) return std::nullopt;
        break;
      case kPageStart:
        if (!ParseInt(value, 1, 999999999, n) || a.htmlPageStarts.size() >= kMaxRepeated) return std::nullopt;
        // After a start of 500, another 500 is refused and 501 is accepted.
        if (!a.htmlPageStarts.empty() && static_cast<std::uint64_t>(n) <= a.htmlPageStarts.back()) return std::nullopt;
        a.htmlPageStarts.push_back(static_cast<std::uint64_t>(n));
        break;
      case kSheet:
        if (a.sheets.size() >= kMaxRepeated) return std::nullopt;
        a.sheets.emplace_back().name = value;
        // A new sheet may give its own size again and has no open row, so a cell right after the
        // sheet's name is refused.
        sheetSize = inRow = false;
        break;
      case kSheetSize: {
        long rows = 0, cols = 0;
        // The size must precede the sheet's first row and may be given once.
        if (a.sheets.empty() || !Once(sheetSize) || !a.sheets.back().rows.empty() ||
            !ParsePair(value, 0, 999999999, rows, cols))
          return std::nullopt;
        a.sheets.back().usedRows = static_cast<std::uint64_t>(rows);
        a.sheets.back().usedColumns = static_cast<std::uint64_t>(cols);
        break;
      }
      case kRow:
        if (a.sheets.empty() || a.sheets.back().rows.size() >= kMaxSheetRows || (value != "" && value != "h"))
          return std::nullopt;
        a.sheets.back().rows.emplace_back().header = value == "h";
        inRow = true;
        break;
      case kCell: {
        if (!inRow) return std::nullopt;
        std::vector<SheetCell>& cells = a.sheets.back().rows.back().cells;
        // The cell is added before it is parsed; a half-filled one is never seen, because failure
        // drops the whole answer.
        if (cells.size() >= kMaxSheetColumns || !ParseCell(value, cells.emplace_back())) return std::nullopt;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Status and kind are required even in a failure or Ready answer, and EncodeAnswer writes both
  // unconditionally.
  if (fields.Bad() || !status || !kind) return std::nullopt;
  return a;
}

}  // namespace quodeck::office::protocol

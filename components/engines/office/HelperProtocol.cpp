#include "components/engines/office/HelperProtocol.h"

#include <charconv>

namespace quodeck::office::protocol {
namespace {

// Field tags. Request and answer tags share one space so a frame of one kind never parses as
// the other.
enum Tag : std::uint8_t {
  kSource = 1, kWorkFolder = 2, kType = 3, kPassword = 4, kMaxPages = 5, kHang = 6,
  kStatus = 20, kDescription = 21, kKind = 22, kPageText = 23, kHtmlFile = 24,
  kSlidePicture = 25, kSlideText = 26,
};

// At most this many repeated fields (pages, slides) in one answer.
constexpr std::size_t kMaxRepeated = 100000;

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
  explicit Fields(std::string_view frame) : rest_(frame) {}
  bool Next(std::uint8_t& tag, std::string_view& value) {
    if (rest_.empty()) return false;
    if (rest_.size() < 5) { bad_ = true; return false; }
    tag = static_cast<std::uint8_t>(rest_[0]);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[1 + i])) << (8 * i);
    if (n > rest_.size() - 5) { bad_ = true; return false; }
    value = rest_.substr(5, n);
    rest_.remove_prefix(5 + n);
    return true;
  }
  bool Bad() const { return bad_; }

 private:
  std::string_view rest_;
  bool bad_ = false;
};

// A plain decimal (no sign, no spaces, no leading zeros past the first digit) in [lo, hi].
bool ParseInt(std::string_view text, long lo, long hi, long& value) {
  if (text.empty() || text.size() > 9) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) if (c < '0' || c > '9') return false;
  long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

// Sets a single-occurrence field; false when it was already set.
bool Once(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

}  // namespace

std::string EncodeRequest(const Request& request) {
  std::string out;
  Put(out, kSource, request.source);
  Put(out, kWorkFolder, request.workFolder);
  PutInt(out, kType, request.type);
  if (!request.password.empty()) Put(out, kPassword, request.password);
  PutInt(out, kMaxPages, request.maxPages);
  if (request.hang) PutInt(out, kHang, 1);
  return out;
}

std::optional<Request> ParseRequest(std::string_view frame) {
  Request r;
  bool source = false, work = false, type = false, password = false, maxPages = false, hang = false;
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
      default:
        return std::nullopt;
    }
  }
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
  return out;
}

std::optional<Answer> ParseAnswer(std::string_view frame) {
  Answer a;
  bool status = false, description = false, kind = false, html = false;
  Fields fields(frame);
  std::uint8_t tag = 0;
  std::string_view value;
  auto add = [](std::vector<std::string>& list, std::string_view v) {
    if (list.size() >= kMaxRepeated) return false;
    list.emplace_back(v);
    return true;
  };
  while (fields.Next(tag, value)) {
    long n = 0;
    switch (tag) {
      case kStatus:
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
      default:
        return std::nullopt;
    }
  }
  if (fields.Bad() || !status || !kind) return std::nullopt;
  return a;
}

}  // namespace quodeck::office::protocol

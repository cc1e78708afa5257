/*
 * Writes requests and answers as lists of named, length-prefixed values and reads them back under
 * strict checks. The encoders build a field list and hand it to EncodeFields; the decoders check
 * the frame's size, split it with DecodeFields, then match each field by name, with a flag per
 * singular field to refuse a repeat. Decoding fills a local object that is moved to the caller's
 * only after the last check, so a refused frame leaves the caller's request or answer as it was.
 */
#include "components/engines/pdf/HelperProtocol.h"

#include <charconv>

namespace quodeck::pdfengine {

namespace {

constexpr std::size_t kMaxNameLength = 16;
constexpr std::size_t kMaxLengthDigits = 9;
constexpr std::size_t kMaxRequestFields = 16;
constexpr std::size_t kMaxAnswerFields = kMaxWordsPerPage + 16;

// A whole decimal number without sign or leading zero (but "0"), within [low, high].
bool ParseNumber(std::string_view text, long long low, long long high, long long& value) {
  // Eighteen digits fit in a long long, so from_chars cannot overflow here. "0" passes, "007" does
  // not.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
  long long parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseInt(std::string_view text, int low, int high, int& value) {
  long long parsed = 0;
  if (!ParseNumber(text, low, high, parsed)) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Sets `seen` for a singular field; false when it was seen before.
bool Once(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

// The text goes last because it may hold spaces: ParseWord cuts four numbers at spaces and takes
// the rest whole.
std::string WordValue(const LayerWord& word) {
  return std::to_string(word.x) + " " + std::to_string(word.y) + " " + std::to_string(word.w) + " " +
         std::to_string(word.h) + " " + word.text;
}

// Reads "100 200 500 150 Hello world" as x 100, y 200, w 500, h 150 and the text "Hello world".
bool ParseWord(std::string_view value, LayerWord& word) {
  int numbers[4] = {};
  for (int& number : numbers) {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos || !ParseInt(value.substr(0, space), 0, kLayerUnits, number)) return false;
    value.remove_prefix(space + 1);
  }
  if (value.empty() || value.size() > 4096) return false;
  word = LayerWord{numbers[0], numbers[1], numbers[2], numbers[3], std::string(value)};
  // Each number alone may reach kLayerUnits, so the sums are checked too: x 9000 with w 1500 ends
  // at 10500, past the edge at 10000. The word is already filled by then; the caller must drop it
  // on false.
  return word.x + word.w <= kLayerUnits && word.y + word.h <= kLayerUnits;
}

const char* ReasonName(HelperAnswer::Reason reason) {
  switch (reason) {
    case HelperAnswer::Reason::PasswordRequired: return "password";
    case HelperAnswer::Reason::Damaged: return "damaged";
    case HelperAnswer::Reason::TooLarge: return "toolarge";
    case HelperAnswer::Reason::OutOfMemory: return "memory";
    case HelperAnswer::Reason::Unreadable: return "unreadable";
    case HelperAnswer::Reason::Internal: return "internal";
    case HelperAnswer::Reason::None: break;
  }
  return "none";
}

// Goes through ReasonName so both directions share one spelling. None is left out of the list, so
// a fail answer naming "none" is refused. A new reason needs an entry here as well as in the
// switch.
bool ParseReason(std::string_view text, HelperAnswer::Reason& reason) {
  using Reason = HelperAnswer::Reason;
  for (const Reason candidate :
       {Reason::PasswordRequired, Reason::Damaged, Reason::TooLarge, Reason::OutOfMemory, Reason::Unreadable,
        Reason::Internal}) {
    if (text == ReasonName(candidate)) {
      reason = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

// The field {"type", "2"} becomes "type 1", a line end, "2" and a line end. The length lets a
// value hold spaces and line ends without escaping.
std::string EncodeFields(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += name;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
  }
  return out;
}

bool DecodeFields(std::string_view frame, std::vector<Field>& fields, std::size_t maxFields) {
  fields.clear();
  while (!frame.empty()) {
    if (fields.size() >= maxFields) return false;
    const std::size_t space = frame.find(' ');
    // The index of the space is the name's length, so this one test refuses an empty name, a
    // missing space and a name above the limit.
    if (space == 0 || space == std::string_view::npos || space > kMaxNameLength) return false;
    const std::string_view name = frame.substr(0, space);
    for (const char c : name) {
      if (c < 'a' || c > 'z') return false;
    }
    frame.remove_prefix(space + 1);
    const std::size_t newline = frame.find('\n');
    if (newline == std::string_view::npos || newline > kMaxLengthDigits) return false;
    long long length = 0;
    if (!ParseNumber(frame.substr(0, newline), 0, 999999999, length)) return false;
    frame.remove_prefix(newline + 1);
    const auto size = static_cast<std::size_t>(length);
    // The size test must come first: it proves that frame[size] exists. size is at most 999999999,
    // so size + 1 does not wrap.
    if (frame.size() < size + 1 || frame[size] != '\n') return false;
    fields.emplace_back(std::string(name), std::string(frame.substr(0, size)));
    frame.remove_prefix(size + 1);
  }
  return true;
}

// All eight fields go out even at their defaults, an empty password included. Values are not
// checked here; one out of range is found by DecodeRequest.
std::string EncodeRequest(const HelperRequest& request) {
  return EncodeFields({{"mode", request.mode == HelperRequest::Mode::Scan ? "scan" : "convert"},
                       {"source", request.source},
                       {"password", request.password},
                       {"type", std::to_string(request.type)},
                       {"first", std::to_string(request.firstPage)},
                       {"last", std::to_string(request.lastPage)},
                       {"max", std::to_string(request.maxPages)},
                       {"workers", std::to_string(request.workers)}});
}

bool DecodeRequest(std::string_view frame, HelperRequest& request) {
  if (frame.size() > kMaxRequestBytes) return false;
  std::vector<Field> fields;
  if (!DecodeFields(frame, fields, kMaxRequestFields)) return false;
  HelperRequest out;
  bool mode = false, source = false, password = false, type = false, first = false, last = false, max = false;
  bool workers = false;
  for (const auto& [name, value] : fields) {
    if (name == "mode") {
      if (!Once(mode)) return false;
      if (value == "scan") {
        out.mode = HelperRequest::Mode::Scan;
      } else if (value != "convert") {
        return false;
      }
    } else if (name == "source") {
      // A zero byte would end the path early wherever it is used as a C string, so the name used
      // would be shorter than the one received.
      if (!Once(source) || value.empty() || value[0] != '/' || value.find('\0') != std::string::npos) return false;
      out.source = value;
    } else if (name == "password") {
      if (!Once(password) || value.find('\0') != std::string::npos) return false;
      out.password = value;
    } else if (name == "type") {
      if (!Once(type) || !ParseInt(value, 1, 2, out.type)) return false;
    } else if (name == "first") {
      if (!Once(first) || !ParseInt(value, 1, kMaxPageCount, out.firstPage)) return false;
    } else if (name == "last") {
      if (!Once(last) || !ParseInt(value, 0, kMaxPageCount, out.lastPage)) return false;
    } else if (name == "max") {
      if (!Once(max) || !ParseInt(value, 1, kMaxPageCount, out.maxPages)) return false;
    } else if (name == "workers") {
      if (!Once(workers) || !ParseInt(value, 1, kMaxWorkers, out.workers)) return false;
    } else {
      return false;
    }
  }
  // The other fields may be missing and then keep the defaults of HelperRequest.
  if (!mode || !source) return false;
  request = std::move(out);
  return true;
}

// The order matters to DecodeAnswer: kind must be the first field, and page must come before
// picture, whose name is checked against it.
std::string EncodeAnswer(const HelperAnswer& answer) {
  std::vector<Field> fields;
  switch (answer.kind) {
    case HelperAnswer::Kind::Page:
      fields.emplace_back("kind", "page");
      fields.emplace_back("page", std::to_string(answer.page));
      fields.emplace_back("text", answer.text);
      // An empty picture is left out, not sent empty: the decoder takes no value but the page's
      // own file name.
      if (!answer.picture.empty()) fields.emplace_back("picture", answer.picture);
      for (const LayerWord& word : answer.words) fields.emplace_back("word", WordValue(word));
      break;
    case HelperAnswer::Kind::End:
      fields.emplace_back("kind", "end");
      fields.emplace_back("pages", std::to_string(answer.pageCount));
      fields.emplace_back("textless", std::to_string(answer.textlessPages));
      break;
    case HelperAnswer::Kind::Fail:
      fields.emplace_back("kind", "fail");
      fields.emplace_back("reason", ReasonName(answer.reason));
      fields.emplace_back("message", answer.message);
      break;
  }
  return EncodeFields(fields);
}

bool DecodeAnswer(std::string_view frame, HelperAnswer& answer) {
  if (frame.size() > kMaxAnswerBytes) return false;
  std::vector<Field> fields;
  if (!DecodeFields(frame, fields, kMaxAnswerFields) || fields.empty() || fields[0].first != "kind") return false;
  HelperAnswer out;
  const std::string& kind = fields[0].second;
  bool page = false, text = false, picture = false, pages = false, textless = false, reason = false, message = false;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (kind == "page") {
      if (name == "page") {
        if (!Once(page) || !ParseInt(value, 1, kMaxPageCount, out.page)) return false;
      } else if (name == "text") {
        if (!Once(text) || value.size() > kMaxPageTextBytes) return false;
        out.text = value;
      } else if (name == "picture") {
        // For page 7 only "page-7.png" passes, so the name cannot carry a folder or point to
        // another page's picture. The page field must have come already, as out.page is 0 until
        // then.
        if (!Once(picture) || !page || value != "page-" + std::to_string(out.page) + ".png") return false;
        out.picture = value;
      } else if (name == "word") {
        if (out.words.size() >= kMaxWordsPerPage) return false;
        LayerWord word;
        if (!ParseWord(value, word)) return false;
        out.words.push_back(std::move(word));
      } else {
        return false;
      }
    } else if (kind == "end") {
      if (name == "pages") {
        if (!Once(pages) || !ParseInt(value, 0, kMaxPageCount, out.pageCount)) return false;
      } else if (name == "textless") {
        if (!Once(textless) || !ParseInt(value, 0, kMaxPageCount, out.textlessPages)) return false;
      } else {
        return false;
      }
    } else if (kind == "fail") {
      if (name == "reason") {
        if (!Once(reason) || !ParseReason(value, out.reason)) return false;
      } else if (name == "message") {
        if (!Once(message) || value.size() > 4096) return false;
        out.message = value;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  if (kind == "page") {
    if (!page || !text) return false;
    out.kind = HelperAnswer::Kind::Page;
  } else if (kind == "end") {
    // The two counts may come in either order, so they can be compared only after the loop.
    if (!pages || !textless || out.textlessPages > out.pageCount) return false;
    out.kind = HelperAnswer::Kind::End;
  } else {
    // A kind that is none of the three ends here when it has no other fields: the loop did not
    // run, reason is unset and the frame is refused.
    if (!reason) return false;
    out.kind = HelperAnswer::Kind::Fail;
  }
  answer = std::move(out);
  return true;
}

}  // namespace quodeck::pdfengine

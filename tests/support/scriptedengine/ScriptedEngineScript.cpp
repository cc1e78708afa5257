#include "tests/support/scriptedengine/ScriptedEngineScript.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quodeck::test {

namespace {

using platform::com::Variant;

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

std::string Hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

bool ParseHresult(const std::string& text, HRESULT& out) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || end == nullptr || *end != '\0' || value > 0xFFFFFFFFul) return false;
  out = static_cast<HRESULT>(static_cast<std::uint32_t>(value));
  return true;
}

bool ParseLong(const std::string& text, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0';
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

void DescribeArray(const platform::com::SafeArray& array, std::string& out) {
  const auto& bounds = array.Bounds();
  out += '[';
  for (std::size_t d = 0; d < bounds.size(); ++d) {
    if (d != 0) out += 'x';
    out += std::to_string(bounds[d].elements);
  }
  out += "]{";
  std::vector<LONG> index(bounds.size());
  for (std::size_t d = 0; d < bounds.size(); ++d) index[d] = bounds[d].lowerBound;
  for (std::size_t n = 0; n < array.ElementCount(); ++n) {
    if (n != 0) out += '|';
    Variant cell;
    array.GetElement(index, cell);
    out += DescribeValue(cell);
    for (std::size_t d = 0; d < bounds.size(); ++d) {
      if (++index[d] < bounds[d].lowerBound + static_cast<LONG>(bounds[d].elements)) break;
      index[d] = bounds[d].lowerBound;
    }
  }
  out += '}';
}

}  // namespace

std::string DescribeValue(const Variant& value) {
  const VARTYPE vt = value.vt();
  if (vt & VT_ARRAY) {
    std::string out;
    if (value.AsArray()) DescribeArray(*value.AsArray(), out);
    return out;
  }
  switch (vt) {
    case VT_EMPTY: return "";
    case VT_I2: case VT_I4: case VT_INT: case VT_UI4: case VT_I8: case VT_BOOL: case VT_ERROR:
      return std::to_string(value.AsI8(value.AsI4()));
    case VT_R4: case VT_R8: {
      std::ostringstream out;
      out << value.AsR8();
      return out.str();
    }
    case VT_BSTR: return value.AsBstr() ? value.AsUtf8() : "(null)";
    case VT_LPSTR: return value.AsLpStr();
    default: return "(vt " + std::to_string(vt) + ")";
  }
}

std::string EngineScript::ToText() const {
  std::string out;
  out += "mode ";
  out += mode == Mode::kFail ? "fail" : mode == Mode::kProtected ? "protected" : "answer";
  out += "\nhold " + std::string(hold ? "1" : "0");
  out += "\nfailure " + Hex(failure);
  out += "\nfallback-answers " + std::string(fallbackAnswers ? "1" : "0");
  out += "\nfail-rich-only " + std::string(failRichOnly ? "1" : "0");
  out += "\ndescription " + Escape(description);
  out += "\npassword " + Escape(password);
  out += "\npage " + Escape(page);
  out += "\nprint-result " + Hex(printResult);
  out += "\nprint-body " + Escape(printBody);
  out += "\nprint-head " + Escape(printHead);
  out += "\nscan-result " + Hex(scanResult);
  if (scanText) out += "\nscan-text " + Escape(*scanText);
  for (const auto& [id, hr] : rejectOptions) out += "\nreject " + std::to_string(id) + " " + Hex(hr);
  out += "\nbunch-result " + Hex(bunchResult);
  out += "\ncreate-result " + Hex(createResult);
  out += "\n";
  return out;
}

bool EngineScript::FromText(const std::string& text, EngineScript& out) {
  out.scanText.reset();
  std::istringstream in(text);
  bool ok = true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "mode") {
      if (value == "answer") out.mode = Mode::kAnswer;
      else if (value == "fail") out.mode = Mode::kFail;
      else if (value == "protected") out.mode = Mode::kProtected;
      else ok = false;
    } else if (key == "hold") {
      out.hold = value == "1";
    } else if (key == "failure") {
      ok = ParseHresult(value, out.failure) && ok;
    } else if (key == "fallback-answers") {
      out.fallbackAnswers = value == "1";
    } else if (key == "fail-rich-only") {
      out.failRichOnly = value == "1";
    } else if (key == "description") {
      out.description = Unescape(value);
    } else if (key == "password") {
      out.password = Unescape(value);
    } else if (key == "page") {
      out.page = Unescape(value);
    } else if (key == "print-result") {
      ok = ParseHresult(value, out.printResult) && ok;
    } else if (key == "print-body") {
      out.printBody = Unescape(value);
    } else if (key == "print-head") {
      out.printHead = Unescape(value);
    } else if (key == "scan-result") {
      ok = ParseHresult(value, out.scanResult) && ok;
    } else if (key == "scan-text") {
      out.scanText = Unescape(value);
    } else if (key == "reject") {
      const std::size_t sep = value.find(' ');
      long id = 0;
      HRESULT hr = S_OK;
      if (sep != std::string::npos && ParseLong(value.substr(0, sep), id) && ParseHresult(value.substr(sep + 1), hr)) {
        out.rejectOptions[static_cast<LONG>(id)] = hr;
      } else {
        ok = false;
      }
    } else if (key == "bunch-result") {
      ok = ParseHresult(value, out.bunchResult) && ok;
    } else if (key == "create-result") {
      ok = ParseHresult(value, out.createResult) && ok;
    }
  }
  return ok;
}

std::string EngineCall::ToLine() const {
  return method + "\t" + std::to_string(instance) + "\t" + std::to_string(id) + "\t" + std::to_string(vt) + "\t" +
         Escape(value) + "\t" + Escape(source) + "\t" + Escape(output) + "\t" + Escape(user);
}

bool EngineCall::FromLine(const std::string& line, EngineCall& out) {
  const std::vector<std::string> fields = SplitTabs(line);
  long instance = 0;
  long id = 0;
  long vt = 0;
  if (fields.size() != 8 || !ParseLong(fields[1], instance) || !ParseLong(fields[2], id) || !ParseLong(fields[3], vt)) {
    return false;
  }
  out = EngineCall{};
  out.method = fields[0];
  out.instance = static_cast<int>(instance);
  out.id = static_cast<LONG>(id);
  out.vt = static_cast<VARTYPE>(vt);
  out.value = Unescape(fields[4]);
  out.source = Unescape(fields[5]);
  out.output = Unescape(fields[6]);
  out.user = Unescape(fields[7]);
  return true;
}

}  // namespace quodeck::test

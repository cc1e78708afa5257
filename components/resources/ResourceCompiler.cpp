// qdres_compile <output> <source.txt>...: builds a string-table file (platform/win32/StringTable.h)
// from text sources. A source line is
//
//   <LANGID> <id> <text>
//
// with the LANGID and id in decimal, separated by blanks or tabs, and the text running to the
// end of the line (UTF-8; "\n", "\r", "\t" and "\\" are escapes). Blank lines and lines that
// start with "#" are skipped. A malformed line, a duplicate (LANGID, id) or an id beyond the
// string-table range fails the build with the file and line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/com/Variant.h"
#include "platform/win32/StringTable.h"

namespace {

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::strtoul(text.c_str(), nullptr, 10);
  return value <= max;
}

bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      default: return false;
    }
  }
  return true;
}

std::string NextField(const std::string& line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qdres_compile <output> <source.txt>...\n");
    return 2;
  }
  platform::win32::StringTableBuilder builder;
  for (int arg = 2; arg < argc; ++arg) {
    std::ifstream in(argv[arg]);
    if (!in) {
      std::fprintf(stderr, "%s: cannot open\n", argv[arg]);
      return 1;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      std::size_t pos = 0;
      unsigned long langId = 0;
      unsigned long id = 0;
      std::string langText = NextField(line, pos);
      std::string idText = NextField(line, pos);
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      std::string text;
      if (!ParseNumber(langText, 0xFFFF, langId) || langId == 0 || !ParseNumber(idText, 0xFFFEF, id) ||
          !Unescape(line.substr(pos), text) || text.empty()) {
        std::fprintf(stderr, "%s:%d: expected <LANGID> <id> <text>\n", argv[arg], number);
        return 1;
      }
      if (!builder.Add(static_cast<LANGID>(langId), static_cast<std::uint32_t>(id),
                       platform::com::Utf8ToUtf16(text))) {
        std::fprintf(stderr, "%s:%d: duplicate id %lu for LANGID %lu, or text too long\n", argv[arg], number, id,
                     langId);
        return 1;
      }
    }
  }
  DWORD error = builder.Write(argv[1]);
  if (error != 0) {
    std::fprintf(stderr, "%s: cannot write (error %u)\n", argv[1], static_cast<unsigned>(error));
    return 1;
  }
  return 0;
}

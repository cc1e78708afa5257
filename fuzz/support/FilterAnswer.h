// What the fuzz targets of the filter's raw-data step share: an answer built from fuzzed header
// lines and a body (chunked or not), and the head lines of an answer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/ci_string.h"

namespace quodeck::fuzz {

// The non-empty lines of `text`, one per LF.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `body` in chunks of `chunkSize` bytes, then the last chunk; `trailer` (whole lines, each
// ended by CR LF) before the final empty line.
inline std::string Chunked(const std::string& body, std::size_t chunkSize, const std::string& trailer = "") {
  std::string encoded;
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string piece = body.substr(at, chunkSize);
    char line[16];
    std::snprintf(line, sizeof(line), "%zx\r\n", piece.size());
    encoded += line + piece + "\r\n";
  }
  return encoded + "0\r\n" + trailer + "\r\n";
}

// Is `line` a header line of `name` (any case)?
inline bool StartsWithName(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && quodeck::EqualsNoCase(line.substr(0, name.size()), name);
}

// The lines of the head at the start of `answer` (status line first), split at CR LF; the blank
// line that ends it not kept.
inline std::vector<std::string> HeadLines(std::string_view answer) {
  std::vector<std::string> lines;
  while (!answer.empty()) {
    const std::size_t end = answer.find("\r\n");
    if (end == 0 || end == std::string_view::npos) break;
    lines.emplace_back(answer.substr(0, end));
    answer.remove_prefix(end + 2);
  }
  return lines;
}

}  // namespace quodeck::fuzz

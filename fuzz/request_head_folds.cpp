// Request heads as a client sends them, through the host's fold check: its verdict does not
// depend on how the bytes arrive, it names the first line start that decides it, and a head it
// passes is one the HTTP parser reads without joining a line to another (each field the parser
// gives is written whole on a line of its own in the head). The input's first byte chooses where
// the head is split in two; the rest is the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "host/net/FoldedLines.h"

namespace {

namespace http = boost::beast::http;
using host::net::FoldedLineCheck;
using Verdict = FoldedLineCheck::Verdict;

// The verdict told another way: the first line start (the byte after an LF) that is a blank, a
// tab, a CR or an LF decides it; a head without one has no verdict yet.
Verdict Expected(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size(); at = head.find('\n', at + 1)) {
    const char next = head[at + 1];
    if (next == ' ' || next == '\t') return Verdict::Folded;
    if (next == '\r' || next == '\n') return Verdict::HeadEnded;
  }
  return Verdict::Reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view head(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (head.size() + 1);

  FoldedLineCheck whole;
  const Verdict verdict = whole.Take(head);
  FoldedLineCheck pieces;
  pieces.Take(head.substr(0, split));
  if (pieces.Take(head.substr(split)) != verdict || pieces.Now() != verdict) std::abort();
  if (verdict != Expected(head)) std::abort();

  // What the parser makes of the same bytes.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  // A head the parser read whole has ended for the check too (or was folded before its end).
  if (verdict == Verdict::Reading) std::abort();
  if (verdict == Verdict::Folded) return 0;
  for (const auto& field : parser.get()) {
    const std::string line = std::string(field.name_string()) + ":";
    const std::string_view value(field.value().data(), field.value().size());
    // Some line of the head starts with the name and its colon and holds the whole value.
    bool written = false;
    for (std::size_t at = head.find("\n" + line); !written && at != std::string_view::npos;
         at = head.find("\n" + line, at + 1)) {
      const std::size_t start = at + 1 + line.size();
      const std::size_t end = head.find('\n', start);
      written = head.substr(start, end == std::string_view::npos ? end : end - start).find(value) != std::string_view::npos;
    }
    if (!written) std::abort();
  }
  return 0;
}

// The URL is cut as the pattern "(scheme:)?(//server)?(:port)?/(folder)?(path)" would cut it
// with a backtracking engine: each optional piece is tried present first, the later ones are
// given up first, and the first choice followed by a "/" wins. Every run is fully determined
// by its character class, so at most eight choices are tried and nothing here recurses on the
// input's length.
#include "extension/commands/Canonicalize.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

namespace {

struct UrlParts {
  std::string_view scheme;
  std::string_view server;
  std::string_view port;
  std::string_view folder;
  std::string_view path;
};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The end of the run from `pos` of characters not in `stops`.
std::size_t RunEnd(std::string_view text, std::size_t pos, std::string_view stops) {
  const std::size_t end = text.find_first_of(stops, pos);
  return end == std::string_view::npos ? text.size() : end;
}

// The optional "scheme:" at the start: the end of the piece, when it can be present.
std::optional<std::size_t> SchemeEnd(std::string_view text) {
  const std::size_t run = RunEnd(text, 0, ":/?");
  if (run == 0 || run >= text.size() || text[run] != ':') return std::nullopt;
  return run + 1;
}

std::optional<std::size_t> ServerEnd(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) != "//") return std::nullopt;
  return RunEnd(text, pos + 2, ":/?");
}

std::optional<std::size_t> PortEnd(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  std::size_t end = pos + 1;
  while (end < text.size() && IsAlnum(text[end])) ++end;
  if (end == pos + 1) return std::nullopt;
  return end;
}

std::optional<UrlParts> Match(std::string_view text) {
  const std::optional<std::size_t> schemeEnd = SchemeEnd(text);
  for (const bool withScheme : {true, false}) {
    if (withScheme && !schemeEnd) continue;
    const std::size_t afterScheme = withScheme ? *schemeEnd : 0;
    const std::optional<std::size_t> serverEnd = ServerEnd(text, afterScheme);
    for (const bool withServer : {true, false}) {
      if (withServer && !serverEnd) continue;
      const std::size_t afterServer = withServer ? *serverEnd : afterScheme;
      const std::optional<std::size_t> portEnd = PortEnd(text, afterServer);
      for (const bool withPort : {true, false}) {
        if (withPort && !portEnd) continue;
        const std::size_t slash = withPort ? *portEnd : afterServer;
        if (slash >= text.size() || text[slash] != '/') continue;
        UrlParts parts;
        if (withScheme) parts.scheme = text.substr(0, afterScheme - 1);
        if (withServer) parts.server = text.substr(afterScheme + 2, afterServer - afterScheme - 2);
        if (withPort) parts.port = text.substr(afterServer + 1, slash - afterServer - 1);
        const std::size_t folderEnd = RunEnd(text, slash + 1, "/?");
        parts.folder = text.substr(slash + 1, folderEnd - slash - 1);
        parts.path = text.substr(folderEnd, RunEnd(text, folderEnd, "?") - folderEnd);
        return parts;
      }
    }
  }
  return std::nullopt;
}

ci_string Ci(std::string_view text) { return ci_string(text.data(), text.size()); }

bool IsDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool CheckParts(const UrlParts& parts, const std::string& url) {
  const ci_string scheme = Ci(parts.scheme);
  if (scheme != "http" && scheme != "https" && scheme != "file") {
    LogPrint("Canonicalize invalid sheme %s found in ", std::string(parts.scheme).c_str());
    return false;
  }
  if (!parts.port.empty() && !IsDigits(parts.port)) {
    LogPrint("Canonicalize invalid port %s in URL %s", std::string(parts.port).c_str(), MaskedUrl(url));
    return false;
  }
  if (parts.folder.empty()) {
    LogPrint("Canonicalize URL without virtual folder");
    return false;
  }
  if (parts.folder == "..") {
    LogPrint("Canonicalize folder Traversal Attack URL %s", MaskedUrl(url));
    return false;
  }
  if (parts.path.empty()) {
    LogPrint("Canonicalize URL without file path %s", MaskedUrl(url));
    return false;
  }
  const std::string_view path = parts.path;
  if (path.size() <= 3 || path.find("/../") != std::string_view::npos || path.starts_with("../") ||
      path.ends_with("/..")) {
    LogPrint("Canonicalize Traversal attack URL %s", MaskedUrl(url));
    return false;
  }
  return true;
}

// A text without the URL shape: refused when empty or when one of its "/"-separated pieces is
// "..". Empty pieces are skipped, so a doubled "/" hides nothing after it.
bool CheckPieces(const std::string& url) {
  std::vector<std::string> pieces;
  bool accepted = SplitString(url, "/", pieces);
  for (const std::string& piece : pieces) {
    if (piece == "..") {
      LogPrint("Canonicalize failed to macth URL %s, a Directory traversal attack detected", MaskedUrl(url));
      accepted = false;
      break;
    }
  }
  if (!accepted) LogPrint("Canonicalize failed to macth URL %s", MaskedUrl(url));
  return accepted;
}

}  // namespace

bool Canonicalize(std::string_view url) {
  const std::string text(url);
  if (const std::optional<UrlParts> parts = Match(url)) return CheckParts(*parts, text);
  return CheckPieces(text);
}

}  // namespace quodeck::extension

/*
 * Puts a version text, hash plus prefix, on script names and folders and takes it off requested
 * URLs again. GetDecoration joins a locked copy of the hash with the fixed prefix, and the folder
 * and name operations build on that text. The hash is the one member that changes after
 * construction, through SetHash. An operation that needs it fetches it once and works on its own
 * copy, so a replacement in the middle of a call does not affect that call.
 */
#include "filter/pipeline/CCachedScriptDecorator.h"

#include <string_view>

#include "common/TextHelpers.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Clock.h"

namespace {

using quodeck::ContainsNoCase;

// A ".." segment in the path of `url` (before any "?").
bool HasParentSegment(std::string_view url) {
  url = url.substr(0, url.find('?'));
  // The bound includes size() so that the empty segment after a closing "/" is looked at too; the
  // last step then sets start to size() + 1 and ends the loop. "/a/../b" gives "", "a" and "..", a
  // match, while "a..b" is a single segment and no match.
  for (std::size_t start = 0; start <= url.size();) {
    std::size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    if (url.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string MakeScriptHash(const ScriptHashTime* local) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwx";
  if (local == nullptr) return std::string(CCachedScriptDecorator::kHashLength, 'A');
  // The alphabet has 60 characters, enough for minutes 0 to 59. The range check keeps a month of 0
  // (index -1) from reading in front of it.
  auto at = [](int index) { return index < 0 || index >= static_cast<int>(kAlphabet.size()) ? 'A' : kAlphabet[index]; };
  std::string hash;
  hash += at(local->month - 1);
  hash += at(local->day - 1);
  hash += at(local->hour);
  hash += at(local->minute);
  hash += at(local->year % 7);
  return hash;
}

ScriptHashTime LocalScriptHashTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wMonth, now.wDay, now.wHour, now.wMinute, now.wYear};
}

CCachedScriptDecorator::CCachedScriptDecorator() : CCachedScriptDecorator([] {
  ScriptHashTime now = LocalScriptHashTime();
  return MakeScriptHash(&now);
}()) {}

CCachedScriptDecorator::CCachedScriptDecorator(std::string hash)
    : m_FolderRules{{"/zbscripts/", ""}}, m_strHash(std::move(hash)), m_strPrefix("zb_") {}

CCachedScriptDecorator::~CCachedScriptDecorator() = default;

std::string CCachedScriptDecorator::GetHash() {
  CSyncLock lock(m_HashLock);
  return m_strHash;
}

std::string CCachedScriptDecorator::GetPrefix() { return m_strPrefix; }

std::string CCachedScriptDecorator::GetDecoration() { return GetHash() + m_strPrefix; }

std::string CCachedScriptDecorator::GetDecoratedFolder() {
  std::string folder = GetDecoration();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string CCachedScriptDecorator::DecorateName(const std::string& name) { return GetDecoration() + name; }

std::string CCachedScriptDecorator::StripHash(const std::string& name) {
  std::size_t hashLength = GetHash().size();
  // Just the length of the current hash counts: the removed characters are not compared with it,
  // so a name made with an earlier hash of that length is stripped as well.
  return name.size() > hashLength ? name.substr(hashLength) : name;
}

bool CCachedScriptDecorator::IsDecorated(const std::string& name) {
  std::size_t hashLength = GetHash().size();
  return name.size() > hashLength && name.compare(kHashLength, m_strPrefix.size(), m_strPrefix) == 0;
}

bool CCachedScriptDecorator::HasDecoratedFolder(const std::string& url) {
  std::string folder = GetDecoratedFolder();
  return url.size() > folder.size() && ContainsNoCase(url, folder);
}

std::string CCachedScriptDecorator::RemoveDecoratedFolder(const std::string& url) {
  std::string folder = GetDecoratedFolder();
  std::string replacement = m_strPrefix;
  for (const auto& [text, with] : m_FolderRules) {
    if (ContainsNoCase(url, text)) {
      replacement = with;
      break;
    }
  }
  // The case-insensitive type serves the search; the rest of the URL keeps its letters as they
  // came.
  ci_string result(url.data(), url.size());
  ReplaceAll<ci_char_traits>(result, ci_string(folder.data(), folder.size()),
                             ci_string(replacement.data(), replacement.size()));
  std::string plain(result.data(), result.size());
  // Removing the folder may join dots around it into a ".." segment
  // ("/owa/zbscripts/.COOHBzb_/.COOHBzb_//x.js"): the web server would serve another folder.
  if (HasParentSegment(plain)) return {};
  return plain;
}

void CCachedScriptDecorator::SetHash(const std::string& hash) {
  CSyncLock lock(m_HashLock);
  m_strHash = hash;
}

/*
 * Serves a file of a converted document to the browser. ProcessShow turns the requested cache path
 * into a file name, checks it against the user's converted folder and lets LoadFile produce the
 * answer: one remembered in memory, a page read whole and post-processed, or a head whose body
 * StreamBody sends afterwards. Load failures go to the event log and are answered with an error
 * page. File opens and name checks run under the process's own identity through CThreadTokenGuard.
 * WitnessShowFolder, when called before in a request, leaves a file identity in CommonInfo that
 * saves LoadFile a lookup.
 */
#include "extension/commands/ShowFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "abi/ConversionMarks.h"
#include "common/CByteBuffer.h"
#include "common/CQDUtil.h"
#include "common/CThreadTokenGuard.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/PagePostProcess.h"
#include "extension/commands/ResponsePages.h"
#include "extension/commands/ShowAnswerCache.h"
#include "extension/commands/ShowAnswerKey.h"
#include "extension/commands/ShowFileTouches.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/OpenBeneath.h"

namespace quodeck::extension {

namespace {

constexpr std::size_t kMaxHeaderLine = 10240;
constexpr std::size_t kMaxExtension = 16;
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;  // 4 GB and more is refused
constexpr std::size_t kStreamChunk = 64 * 1024;
constexpr std::uint32_t kTextAccessDenied = 437;
constexpr std::uint32_t kTextCannotShow = 151;

constexpr std::string_view kErrorPageHead =
    "<HTML>\n<HEAD>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">\n"
    "<TITLE>Zorbane Quodeck</TITLE>\n</HEAD>\n<BODY>\n\t<TABLE BORDER=\"0\" WIDTH=80% align=center>\n"
    "\t\t<TR WIDTH=100%>\n\t\t\t<TD WIDTH=27% VALIGN=\"TOP\" ALIGN=right>\n\t\t\t\t<IMG BORDER=\"0\" "
    "SRC=\"/owa/X-Quodeck/images/form-exclaim.gif\">\n\t\t\t</td>\n\t\t\t<td VALIGN=center ALIGN=left><b>Zorbane "
    "Quodeck<br>&nbsp;<font size=\"2\">for Microsoft Office Outlook Web Access</b></font>\n\t\t\t</TD>\n\t\t</TR>\n"
    "\t\t<tr><td colspan=2>&nbsp;</td></tr>\n\t\t<TR WIDTH=100%>\n\t\t\t<TD colspan=2 VALIGN=\"TOP\" align=center>\n"
    "\t\t\t<FONT FACE=\"Verdana\" SIZE=\"2\"><P><b>";
constexpr std::string_view kErrorPageTail = "</b></P></FONT>\n\t\t\t</TD>\n\t\t</TR>\n\t</TABLE>\n</BODY></HTML>";

bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool IsPlainExtensionChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) != 0 || c == '_' || c == '-';
}

std::string ServerVariable(CommonInfo& info, const char* name) {
  std::string value;
  info.GetServerVariable(name, value);
  return value;
}

// The event of a file that could not be served.
void ReportLoadFailure(CommonInfo& info, const std::string& localPath, DWORD code) {
  std::string text = "Quodeck failed to load file " + localPath;
  FormatErrorText(static_cast<std::int32_t>(code), text);
  text += " for user " + ServerVariable(info, "AUTH_USER") + " from " + ServerVariable(info, "REMOTE_ADDR");
  const std::string referrer = ServerVariable(info, "HTTP_REFERER");
  // A referrer carries its query's secrets (szSdfhbsd above all) masked.
  if (!referrer.empty()) text += " Referer " + RedactSecretUrl(referrer);
  quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, text.c_str());
}

// Sends the error page of `code`; false when even that could not be built.
bool SendErrorPage(CommonInfo& info, DWORD code) {
  std::string page;
  try {
    // The result says only whether a localised text was found; the page is complete either way, so
    // it is sent regardless.
    BuildErrorMessage(info, code, page);
  } catch (const std::bad_alloc&) {
    LogPrint("BuildErrorMessage can not allocate memory size %zu", page.size());
    return false;
  }
  return SendResponse(info, page.data(), page.size());
}

// Decides the road in LoadFile: a match is read whole and goes through CheckFile, other files are
// streamed.
bool IsPage(const std::string& path) { return EndsWithNoCase(path, "htm"); }

// The "/"-separated components of `path`, empty and "." ones dropped.
std::vector<std::string_view> Components(std::string_view path) {
  // "/a//./b/" gives "a" and "b"; ".." stays as a part, since nothing is resolved here. The parts
  // are views into `path`, which must outlive them.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

// A file written within this long may be written again within one tick of the file system's
// clock (a few milliseconds) at the same size, which its identity would not show: its answer is
// remembered only once it has settled. A page stamped by the show (once a minute) settles again
// after it.
constexpr std::int64_t kSettledNs = 2'000'000'000;

bool Settled(const platform::win32::FileIdentity& identity) {
  // Wall-clock time, because the file's own time is compared with it. A page modified 1.5 s ago
  // gives 1,500,000,000, which is not over the limit; a time in the future gives a negative age
  // and counts as unsettled too.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return now - identity.modifiedNs > kSettledNs;
}

// The files served lately, so that each is stamped at most once per interval.
TouchLedger& ServedFiles() {
  static TouchLedger ledger;
  return ledger;
}

std::uint64_t SteadySeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Streams the rest of the file, deciphering chunk by chunk (one key stream over the file).
// The head is out already: a failure here only ends the answer early, never adds a page to it.
bool StreamBody(CommonInfo& info, ShowResponse& response, const std::string& localPath) {
  // Allocated without throwing: a bad_alloc would reach ProcessShow's handler, which would send an
  // error page into an answer already begun.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamChunk]);
  if (!buffer) {
    LogPrint("[ProcessShow] Process Canot allocate memory %s", localPath.c_str());
    return false;
  }
  char* const chunk = buffer.get();
  while (response.remaining > 0) {
    // A file of 150,000 bytes goes out as 65,536, 65,536 and 18,928.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(response.remaining, kStreamChunk));
    const DWORD read = response.file.ReadExact(chunk, want);
    if (read != ERROR_SUCCESS) {
      LogPrintError(read, "ProcessShow failed to read file %s", localPath.c_str());
      return false;
    }
    // Lowered before the cipher runs, because `remaining == 0` tells the cipher that this is the
    // last chunk.
    response.remaining -= want;
    if (response.cipher) {
      DWORD length = static_cast<DWORD>(want);
      const DWORD error = response.cipher->Encrypt(chunk, chunk, length, response.remaining == 0);
      if (error != ERROR_SUCCESS) {
        LogPrint("Decrypt buffer from file failed %s 0x%x", localPath.c_str(),
                 static_cast<unsigned>(CCryptRandom::ToHResult(error)));
        return false;
      }
    }
    if (!SendResponse(info, chunk, want)) return false;
  }
  return true;
}

}  // namespace

// Cuts a media key off the path, whatever its letter case. The search starts at the second
// character, so `at` is one less than the position in cachePath: in "ab/c.htm?MMKey=1" it is 7 and
// the first 8 characters, "ab/c.htm", are kept. The size test also keeps an empty path from
// wrapping size() - 1.
std::string_view CutMediaKey(std::string_view cachePath) {
  static constexpr std::string_view kMediaKey = "?MMKey";
  if (cachePath.size() > kMediaKey.size()) {
    const ci_string text(cachePath.data() + 1, cachePath.size() - 1);
    const std::size_t at = text.find(ci_string(kMediaKey.data(), kMediaKey.size()));
    if (at != ci_string::npos) return cachePath.substr(0, at + 1);
  }
  return cachePath;
}

bool SplitCachePath(std::string_view cachePath, std::string& cacheId, std::string& rest) {
  const std::size_t slash = cachePath.find('/');
  if (slash == std::string_view::npos) return false;
  cacheId.assign(cachePath.substr(0, slash));
  rest.assign(cachePath.substr(slash + 1));
  return true;
}

std::string ServedRelativePath(std::string_view rest) {
  // The query is cut before decoding, so an escaped question mark (%3F) stays part of the name.
  // Backslashes are turned after it, so that escaped ones (%5C) become slashes too and the later
  // checks see a single separator.
  std::string path = UnescapeURL(rest.substr(0, rest.find('?')));
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool IsServableRelativePath(std::string_view path) {
  if (!IsPlainRelativePath(path)) return false;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the name.
  // The mark names are refused in whatever subfolder they stand.
  const std::string_view last = path.substr(path.find_last_of('/') + 1);
  return last != kProtectedMarkName && last != kEncipheredMarkName && last != kUnfinishedMarkName;
}

std::string FileExtensionOf(std::string_view path) {
  path = path.substr(0, path.find('?'));
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return {};
  // The dot stays in the result: "x/a.tar.gz" gives ".gz". A name ending in a dot, an extension of
  // more than 16 characters and one with anything but letters, digits, "_" and "-" give an empty
  // string.
  const std::string_view extension = path.substr(dot);
  if (extension.size() - 1 > kMaxExtension || !std::all_of(extension.begin() + 1, extension.end(), IsPlainExtensionChar)) {
    return {};
  }
  return std::string(extension);
}

bool IdentifyContentType(const std::string& filePath, std::string& mimeType) {
  mimeType.clear();
  const std::string extension = FileExtensionOf(filePath);
  if (extension.empty()) return false;
  // The leading :: picks the global function; without it the name would mean this function itself.
  return ::IdentifyContentType(extension.c_str(), mimeType);
}

void FormatHeader(std::string& line, std::string_view name, std::string_view value) {
  line.clear();
  // Ten bytes are set aside, of which the separators use four, so name and value together may have
  // at most 10,229. A longer pair leaves `line` empty, and LoadFile then sends its answer without
  // that header.
  if (name.size() + value.size() + 10 >= kMaxHeaderLine) {
    LogPrint("FormatHeader EXCEED the maximum limit %d", static_cast<int>(kMaxHeaderLine));
    return;
  }
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
}

bool SendResponse(CommonInfo& info, const void* data, std::size_t length) {
  const RequestInfo* request = info.Request();
  EXTENSION_CONTROL_BLOCK* ecb = request != nullptr ? request->base.pECB : nullptr;
  bool sent = ecb != nullptr && ecb->WriteClient != nullptr;
  // WriteClient takes a 32-bit count: larger answers go in pieces.
  const auto* at = static_cast<const char*>(data);
  while (sent && length > 0) {
    // 0x40000000 is 1 GiB, so 2.5 GiB goes in pieces of 1, 1 and 0.5. With a usable control block,
    // no data at all makes no call and counts as sent.
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(length, 0x40000000u));
    // The server writes the number of bytes it took back into `count`, and the loop goes on from
    // there. Taking none counts as a failure, which keeps the loop from spinning.
    sent = ecb->WriteClient(ecb->ConnID, const_cast<char*>(at), &count, 0) != FALSE && count > 0;
    at += count;
    length -= std::min<std::size_t>(count, length);
  }
  if (sent) {
    LogPrint("[SendResponse] send the response succesfully");
  } else {
    LogPrint("[SendResponse] Failed to send the response, Windows error %d", static_cast<int>(GetLastError()));
  }
  return sent;
}

namespace {

// BuildPath's work for message-id hash `hash`, without its trace; what is missing, or null.
const char* LocalPathOf(CommonInfo& info, std::string_view hash, std::string_view relative, std::string& localPath) {
  const RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = GeneralSettingsOf(request);
  // The temp folder the conversions were written under (setting 17, else the product's default).
  std::string_view temp = settings != nullptr ? std::string_view(settings->m_strTempFolder) : std::string_view();
  if (temp.empty()) return "[BuildPath] failed to get TEMP Path";
  if (hash.empty()) return "[BuildPath]sHashFolder is empty";
  localPath.clear();
  localPath.reserve(temp.size() + hash.size() + relative.size() + 2);
  localPath.append(temp);
  // Only the temp folder's backslashes are turned, as hash and relative path are not yet in the
  // string. "C:\Temp" with "ab12" and "1.htm" gives "C:/Temp/ab12/1.htm". The check for an empty
  // folder above makes back() valid.
  std::replace(localPath.begin(), localPath.end(), '\\', '/');
  if (localPath.back() != '/') localPath += '/';
  localPath.append(hash).append("/").append(relative);
  return nullptr;
}

}  // namespace

bool BuildPath(CommonInfo& info, std::string& localPath, std::string_view relative) {
  if (const char* missing = LocalPathOf(info, info.m_strMsgIDHash, relative, localPath)) {
    LogPrint("%s", missing);
    return false;
  }
  LogPrint("[BuildPath] sPath: %s", localPath.c_str());
  return true;
}

bool WitnessShowFolder(CommonInfo& info, const std::string& folder, const std::string& messageIdHash) {
  // Cleared first, so a false return leaves no identity from an earlier call for LoadFile to use.
  info.m_seenInFolder = {};
  ci_string cachePath;
  std::string cacheId;
  std::string rest;
  if (!info.GetParam("cp2lta3", cachePath) ||
      !SplitCachePath(CutMediaKey(std::string_view(cachePath.data(), cachePath.size())), cacheId, rest)) {
    return false;
  }
  // The file ProcessShow will serve, found the way it finds it.
  const std::string relative = ServedRelativePath(rest);
  std::string localPath;
  std::string below;
  // The file must lie directly in the folder, since a single name is looked up there; for anything
  // deeper LoadFile does its own open.
  if (!IsServableRelativePath(relative) || LocalPathOf(info, messageIdHash, relative, localPath) != nullptr ||
      !PathBelowFolder(localPath, folder, below) || below.find('/') != std::string::npos) {
    return false;
  }
  platform::win32::FileIdentity seen;
  {
    CThreadTokenGuard asProcess;
    if (platform::win32::IdentityInFolder(folder, below, seen) != ERROR_SUCCESS) return false;
  }
  info.m_seenInFolder = {folder, std::move(below), seen};
  return true;
}

// Compares text part by part without touching the disk, so "/t/ab" is not taken for the parent of
// "/t/abc/1.htm". Folder "/t/ab/" and path "/t//ab/x/./1.htm" give "x/1.htm". The folder itself,
// with nothing below it, fails.
bool PathBelowFolder(std::string_view localPath, std::string_view folder, std::string& below) {
  below.clear();
  const std::vector<std::string_view> base = Components(folder);
  const std::vector<std::string_view> full = Components(localPath);
  if (base.empty() || full.size() <= base.size()) return false;
  const bool absolute = folder.front() == '/';
  // Components drops the leading slash, so an absolute and a relative path with the same parts
  // must be told apart here; front() is valid because `base` is not empty.
  if (absolute != (!localPath.empty() && localPath.front() == '/')) return false;
  if (!std::equal(base.begin(), base.end(), full.begin())) return false;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (i > base.size()) below += '/';
    below.append(full[i]);
  }
  return true;
}

DWORD CheckEncryption(CommonInfo& info, const std::string& filePath, std::unique_ptr<CCryptRandom>& cipher) {
  cipher.reset();
  const bool enciphered = !info.m_strFolderPath.empty() && info.m_bFolderEnciphered;
  LogPrint("CheckEncryption Encryption %s for Engine %d, SettingID %d", enciphered ? "ON" : "OFF",
           static_cast<int>(info.m_nEngineID), static_cast<int>(info.m_nSettingID));
  // Success with a null cipher means that the file is to be sent as stored.
  if (!enciphered) return ERROR_SUCCESS;
  const RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = GeneralSettingsOf(request);
  // The caller's pointer is set only after the key was imported, so a cipher without its key
  // cannot get out.
  auto made = std::make_unique<CCryptRandom>();
  const DWORD error = made->ImportFileKey(settings != nullptr ? settings->FileEncryptionKey() : std::string());
  if (error != ERROR_SUCCESS) {
    const HRESULT hr = CCryptRandom::ToHResult(error);
    std::string text = "Decrypt buffer from file failed " + filePath;
    FormatErrorText(static_cast<std::int32_t>(error), text);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(hr));
    text += std::string(" HR 0x") + hex;
    LogPrint("Decrypt buffer from file failed %s 0x%x", filePath.c_str(), static_cast<unsigned>(hr));
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, text.c_str());
    return error;
  }
  cipher = std::move(made);
  return ERROR_SUCCESS;
}

ShowAnswerCache& ShowAnswers() {
  static ShowAnswerCache answers(kShowAnswerBytes);
  return answers;
}

// On success the answer has one of three forms: `remembered` set, `head` holding headers and body
// with `remaining` 0, or `head` with headers alone, `remaining` the body's size and the file open
// for StreamBody. On an error `head` may be partly filled and must not be sent.
DWORD LoadFile(CommonInfo& info, const std::string& folder, const std::string& below, const std::string* contentType,
               std::string_view statusLine, bool noCache, ShowResponse& response) {
  const std::string localPath = folder + "/" + below;
  const bool page = IsPage(below);
  // Enciphered pages are never kept deciphered in memory beyond their request.
  const bool rememberable = page && !info.m_bFolderEnciphered;
  std::string key;
  if (rememberable) {
    key = ShowAnswerKey(info, localPath, statusLine, contentType != nullptr ? *contentType : std::string_view(),
                        noCache);
    // A page named directly in its folder (as converted pages are) is checked by one stat of its
    // name, no link at it followed, instead of an open: a remembered answer matches only the very
    // version it was read from, and that was read through the confined open below. Anything else
    // (a page further down, a link, a changed file) takes the open.
    platform::win32::FileIdentity seen;
    DWORD looked = ERROR_ACCESS_DENIED;
    const CommonInfo::SeenInFolder& witnessed = info.m_seenInFolder;
    if (!witnessed.name.empty() && witnessed.name == below && witnessed.folder == folder) {
      // The folder-cache check of this request looked at this very name (WitnessShowFolder).
      seen = witnessed.identity;
      looked = ERROR_SUCCESS;
    } else if (below.find('/') == std::string::npos) {
      CThreadTokenGuard asProcess;
      looked = platform::win32::IdentityInFolder(folder, below, seen);
    }
    // Find compares `seen` with the identity the answer was stored under, so a changed page
    // misses. On a hit the file is not opened, which ProcessShow has to allow for when it stamps
    // the file.
    if (looked == ERROR_SUCCESS && (response.remembered = ShowAnswers().Find(key, seen))) return ERROR_SUCCESS;
  }

  std::uint64_t size = 0;
  platform::win32::FileIdentity identity;
  {
    // Converted files belong to the process identity; the thread's token is back after the open.
    CThreadTokenGuard asProcess;
    const DWORD opened = response.file.OpenBeneath(folder, below, size, identity);
    if (opened != ERROR_SUCCESS) return opened;
  }
  // From here the size fits a DWORD, which the cast for Decrypt below relies on.
  if (size >= kMaxFileSize) return ERROR_FILE_TOO_LARGE;
  if (rememberable) {
    // Asked again with the identity of the open file: this serves pages for which the check by
    // name gave no identity or another one.
    response.remembered = ShowAnswers().Find(key, identity);
    if (response.remembered) return ERROR_SUCCESS;
  }

  std::string typeLine;
  if (contentType != nullptr) FormatHeader(typeLine, "Content-Type", *contentType);
  std::string lengthLine;
  FormatHeader(lengthLine, "Content-Length", std::to_string(size));

  std::string& head = response.head;
  head.clear();
  head.reserve(statusLine.size() + typeLine.size() + lengthLine.size() + NoCacheHeaderLines().size() + 2 +
               (page ? static_cast<std::size_t>(size) : 0));
  head.append(statusLine).append(typeLine).append(lengthLine);
  if (noCache) head.append(NoCacheHeaderLines());
  head.append("\r\n");

  const DWORD cipherError = CheckEncryption(info, localPath, response.cipher);
  if (cipherError != ERROR_SUCCESS) return cipherError;
  // Other files are left unread here: the head goes out first and the body follows in chunks with
  // the same cipher.
  if (!page) {
    response.remaining = size;
    return ERROR_SUCCESS;
  }

  const std::size_t bodyOffset = head.size();
  head.resize(bodyOffset + static_cast<std::size_t>(size));
  const DWORD read = response.file.ReadExact(head.data() + bodyOffset, static_cast<std::size_t>(size));
  if (read != ERROR_SUCCESS) return read;
  if (response.cipher && size > 0) {
    DWORD length = static_cast<DWORD>(size);
    const DWORD error = response.cipher->Decrypt(head.data() + bodyOffset, head.data() + bodyOffset, length);
    if (error != ERROR_SUCCESS) {
      LogPrint("Decrypt buffer from file failed %s 0x%x", localPath.c_str(),
               static_cast<unsigned>(CCryptRandom::ToHResult(error)));
      return error;
    }
  }
  response.cipher.reset();
  if (!CheckFile(info, head, bodyOffset)) return ERROR_NOT_ENOUGH_MEMORY;
  // The identity was taken at the open, before the read, so a change made meanwhile shows as
  // another version at the next lookup. Store takes a copy, as `head` is still to be sent.
  if (rememberable && Settled(identity)) ShowAnswers().Store(key, identity, head);
  return ERROR_SUCCESS;
}

bool BuildErrorMessage(CommonInfo& info, DWORD code, std::string& response) {
  // Access denied has a text of its own; other codes share one, and the code itself does not
  // appear on the page.
  const std::uint32_t id = code == ERROR_ACCESS_DENIED ? kTextAccessDenied : kTextCannotShow;
  const RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = GeneralSettingsOf(request);
  std::u16string text;
  const bool found = settings != nullptr && settings->LoadString(id, text, info.m_wResourceLangID);
  if (!found) {
    LogPrint("BuildErrorMessage can not find RESID %d for lang %s, LANGID %d ", static_cast<int>(id),
             info.m_strLanguage.c_str(), static_cast<int>(info.m_wResourceLangID));
  }
  const ci_string language(info.m_strLanguage.c_str(), info.m_strLanguage.size());
  const bool rightToLeft = language == "ar" || language == "he";

  std::string page(kErrorPageHead);
  if (found) {
    CByteBuffer message;
    message.AppendHTMLUTF8(text.c_str());
    if (rightToLeft) page += "<BDO DIR = \"RTL\">";
    page.append(reinterpret_cast<const char*>(message.Data()), static_cast<std::size_t>(message.Length()));
    if (rightToLeft) page += "</BDO>";
  }
  page.append(kErrorPageTail);

  std::string lengthLine;
  FormatHeader(lengthLine, "Content-Length", std::to_string(page.size()));
  // WriteClient sends bytes as they are, so the status line is part of the text. It says 200 even
  // for an error, and the length line goes before the block, whose empty line ends the headers.
  response = "HTTP/1.1 200 OK\r\n";
  response.append(lengthLine).append(ProductHeaderBlock()).append(page);
  return found;
}

// False means that no file was served: an error page was tried, except for a path without a cache
// id, which is only traced. True means that the answer was ready and its sending was tried, even
// when the client took just a part of it or nothing.
bool ProcessShow(CommonInfo& info, std::string_view cachePath, bool cacheAllowed) {
  try {
    std::string cacheId;
    std::string rest;
    const std::string_view path = CutMediaKey(cachePath);
    if (!SplitCachePath(path, cacheId, rest)) {
      LogPrint("ProcessShowFile didn't find a cache ID %s", std::string(path).c_str());
      return false;
    }
    std::string protocol = ServerVariable(info, "SERVER_PROTOCOL");
    // The value is echoed in the status line, where a CR or LF would end the line early.
    if (protocol.empty() || std::any_of(protocol.begin(), protocol.end(), IsControlByte)) protocol = "HTTP/1.0";

    const std::string relative = ServedRelativePath(rest);
    std::string localPath;
    if (!BuildPath(info, localPath, relative)) {
      LogPrint("BuildPath Failed to build path to file %s", rest.c_str());
      SendErrorPage(info, ERROR_PATH_NOT_FOUND);
      return false;
    }

    // The path is decoded for the last time: only a file of this user's converted folder, which
    // the open below the folder enforces.
    std::string below;
    // Both must hold: the name test looks at the request's part alone, PathBelowFolder at the
    // built path against this user's folder. An empty folder path has no parts and so fails.
    DWORD error = IsServableRelativePath(relative) && PathBelowFolder(localPath, info.m_strFolderPath, below)
                      ? ERROR_SUCCESS
                      : ERROR_ACCESS_DENIED;
    if (error != ERROR_SUCCESS) LogPrint("ProcessShow refused a path outside the converted folder %s", localPath.c_str());
    ShowResponse response;
    if (error == ERROR_SUCCESS) {
      // The request's check looked the type up for the same extension already.
      std::string mimeType;
      const std::string* contentType = nullptr;
      // The type found earlier holds only while the extension is the same, and decoding can change
      // it: "a.ht%6D" has none that FileExtensionOf accepts, while the decoded "a.htm" gives
      // ".htm".
      if (!info.m_strMimeType.empty() && FileExtensionOf(cachePath) == FileExtensionOf(localPath)) {
        contentType = &info.m_strMimeType;
      } else if (IdentifyContentType(localPath, mimeType)) {
        contentType = &mimeType;
      }
      error = LoadFile(info, info.m_strFolderPath, below, contentType, protocol + " 200 OK\r\n", !cacheAllowed,
                       response);
      if (error == ERROR_ACCESS_DENIED) {
        LogPrint("ProcessShow refused %s: it leaves the converted folder or is no file", localPath.c_str());
      }
    }
    if (error != ERROR_SUCCESS) {
      ReportLoadFailure(info, localPath, error);
      SendErrorPage(info, error);
      LogPrint("Process Show  %s  Win32 Error %d", localPath.c_str(), static_cast<int>(error));
      return false;
    }

    // The ledger's key is built from the cleaned-up path, so different spellings of one file's
    // path share an interval.
    if (ServedFiles().Due(info.m_strFolderPath + "/" + below, SteadySeconds())) {
      // Stamped through the open file: the one served, wherever a link led inside the folder.
      // An answer from memory opened nothing yet.
      CThreadTokenGuard asProcess;
      std::uint64_t size = 0;
      DWORD stamped = response.file.IsOpen() ? ERROR_SUCCESS : response.file.OpenBeneath(info.m_strFolderPath, below, size);
      if (stamped == ERROR_SUCCESS) stamped = response.file.TouchLastWriteTime();
      if (stamped != ERROR_SUCCESS) {
        LogPrintError(stamped, "UpdateLastAccesTimeFile failed to update the time %s", localPath.c_str());
      }
    }
    // No body is left to stream, so the file need not stay open while a slow client takes the
    // answer.
    if (response.remaining == 0) response.file.Close();
    LogPrint("LoadFile successful %s No Cache Headers %d", localPath.c_str(), cacheAllowed ? 0 : 1);
    const std::string& answer = response.remembered ? *response.remembered : response.head;
    // The body follows only when the head went out. No error page is sent for a failure here, as
    // part of the answer may have left.
    const bool sent = SendResponse(info, answer.data(), answer.size()) &&
                      (response.remaining == 0 || StreamBody(info, response, localPath));
    LogPrint(sent ? "ProcessShow send succesfully file %s" : "ProcessShow failed to send file %s", localPath.c_str());
    return true;
  } catch (const std::bad_alloc&) {
    // This handler stands before the one for std::exception, which bad_alloc derives from and
    // which would otherwise catch it first.
    LogPrint("[ProcessShow] Process Canot allocate memory %s", std::string(cachePath).c_str());
    SendErrorPage(info, ERROR_NOT_ENOUGH_MEMORY);
    return false;
  } catch (const std::exception& e) {
    LogPrint("[ProcessShow] failed to serve %s: %s", std::string(cachePath).c_str(), e.what());
    SendErrorPage(info, ERROR_INVALID_FUNCTION);
    return false;
  }
}

}  // namespace quodeck::extension

// Serving one file of a finished conversion to the show command: a page, a picture, a style
// sheet or a script of the folder the handler library wrote under
// "<temp folder>/<message-id hash>/<output folder>/". The file is found from the request's path
// ("<cache id>/<output folder>/<file>"), read as the process identity, deciphered when its
// conversion enciphered it, and written to the client as one raw HTTP response (status line,
// headers, body). Pages (".htm") are read whole and rewritten for the request (CheckFile);
// every other file is streamed in chunks, deciphered chunk by chunk.
//
// The path is request input: after its last decoding it must hold no control byte, no ".."
// component, not be absolute, not name a mark file, and lie inside the converted folder the
// security check found for this user (CommonInfo::m_strFolderPath): the file is opened below
// that folder's descriptor by an open that refuses to leave it (a link is followed only while
// it stays inside; platform/win32/OpenBeneath.h). A file refused so answers the access-denied
// page; nothing outside that folder is ever read.
//
// Every failure to serve is answered with the extension's error page (text 437 for access
// denied, else 151), always with status 200, and written as an error event naming the file,
// the user, the client address and the referrer (its szSdfhbsd masked).
//
// One request thread; the impersonation is left only while the file is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/CCryptRandom.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/ShowAnswerCache.h"
#include "platform/win32/ReadOnlyFile.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {


// --- The request's path (pure text work; no file is touched) ---

// `cachePath` cut where "?MMKey" (any case) begins after its first character.
std::string_view CutMediaKey(std::string_view cachePath);
// The cache id (before the first "/") and the rest (after it). False when there is no "/".
bool SplitCachePath(std::string_view cachePath, std::string& cacheId, std::string& rest);
// The file's path below the message's hash folder as it is served: `rest` cut at its first "?",
// %XX-decoded (UnescapeURL), each "\" taken as "/".
std::string ServedRelativePath(std::string_view rest);
// True when a served relative path may name a file at all: not empty, no control byte, not
// absolute, no ".." component, and its last component is no mark file (abi/ConversionMarks.h).
bool IsServableRelativePath(std::string_view path);
// The extension of the file `path` names, with its dot: the text from the last "." of its last
// component, after cutting at the first "?". Empty when there is none, the dot ends the name,
// or the extension holds anything but letters, digits, "_" and "-" or is longer than 16.
std::string FileExtensionOf(std::string_view path);

// --- Serving ---

// The response of one served file: `head` holds the status line and headers (and, for a page,
// the whole rewritten body); `file` is open with `remaining` body bytes still to stream when
// the body is not in `head`, deciphered with `cipher` when it is set.
// A page's whole answer may come from the memory of finished answers instead (`remembered`,
// then sent in place of `head`).
struct ShowResponse {
  std::string head;
  platform::win32::ReadOnlyFile file;
  std::uint64_t remaining = 0;
  std::unique_ptr<CCryptRandom> cipher;
  std::shared_ptr<const std::string> remembered;
};

// The finished answers of pages, for repeated shows (LoadFile). 32 MB holds some thousands of
// typical converted pages (8-30 KB each) across all users; a page over 2 MB (a sixteenth of it)
// is never kept.
inline constexpr std::size_t kShowAnswerBytes = std::size_t{32} << 20;
ShowAnswerCache& ShowAnswers();

// Serves `cachePath` (cp2lta3: cache id, "/", the file's path) for the request; `cacheAllowed`
// (CMC245 "1") leaves the no-cache block out. True when the file was sent (whatever the client
// took of it); false when an error page was sent instead, or nothing (no cache id).
bool ProcessShow(CommonInfo& info, std::string_view cachePath, bool cacheAllowed);

// The local path of the served relative path `relative` (ServedRelativePath): the temp folder,
// "/", the request's message-id hash, "/", `relative`. False (logged) without a temp folder or a
// hash.
bool BuildPath(CommonInfo& info, std::string& localPath, std::string_view relative);

// The show's CommonInfo::FolderWitness: looks, as the process identity, at the file the
// request's cp2lta3 names (as ProcessShow finds it, with the record's message-id hash) when it
// lies directly in `folder`, with no link at its name followed. True, with what it saw in
// `info.m_seenInFolder` (LoadFile takes that look as its own), when it is a regular file there;
// false when the request names no such file or it is not one.
bool WitnessShowFolder(CommonInfo& info, const std::string& folder, const std::string& messageIdHash);

// The part of `localPath` below `folder`, each taken as its "/"-separated components with empty
// and "." ones dropped: false when `folder` names no component, `localPath` does not begin with
// all of the folder's (both absolute, or both not), or names the folder itself. Text only:
// that the part stays inside the folder is the open's to enforce (LoadFile).
bool PathBelowFolder(std::string_view localPath, std::string_view folder, std::string& below);

// Opens the file `below` names below the converted folder `folder` as the process identity
// (ReadOnlyFile::OpenBeneath: ERROR_ACCESS_DENIED for a path that would leave the folder and for
// anything but a regular file) and prepares its response: `statusLine`, the Content-Type line of
// `contentType` (none when null), the Content-Length line, the no-cache block when `noCache`,
// the empty line. A page (name ending in "htm", any case) is read whole, deciphered and
// rewritten by CheckFile into `response.head`; another file stays open for streaming. The file
// stays open in `response.file` either way. A page that is not enciphered is answered from the
// memory of finished answers (ShowAnswerCache; `response.remembered`) when the same inputs
// (ShowAnswerKey) made an answer from this very version of the file (its identity at this open);
// a page rewritten here is remembered so. ERROR_SUCCESS, or the Win32 error that selects the
// error page (a file of 4 GB or more: ERROR_FILE_TOO_LARGE; a failed rewrite:
// ERROR_NOT_ENOUGH_MEMORY).
DWORD LoadFile(CommonInfo& info, const std::string& folder, const std::string& below, const std::string* contentType,
               std::string_view statusLine, bool noCache, ShowResponse& response);

// The "Content Type" of the extension of `filePath` (FileExtensionOf) under HKEY_CLASSES_ROOT.
// False when the file has no extension or its key cannot be opened; true otherwise, with an
// empty type when the key has no string value "Content Type".
bool IdentifyContentType(const std::string& filePath, std::string& mimeType);

// Whether the file's conversion enciphered it: the converted folder the security check found
// carries the enciphered mark (abi/ConversionMarks.h; CommonInfo::m_bFolderEnciphered, learnt
// once with the folder's cache entry), whatever the encryption setting says now. Then `cipher`
// is made with the configured file-encryption key. ERROR_SUCCESS (with or without a cipher), or
// the key's error, written as an error event naming `filePath`.
DWORD CheckEncryption(CommonInfo& info, const std::string& filePath, std::unique_ptr<CCryptRandom>& cipher);

// Writes `length` bytes synchronously to the client (WriteClient of the request's control
// block). False (logged with the system error) when the client cannot take them.
bool SendResponse(CommonInfo& info, const void* data, std::size_t length);

// "<name>: <value>\r\n" into `line`; empty (logged) when name, value and 10 reach 10240
// characters.
void FormatHeader(std::string& line, std::string_view name, std::string_view value);

// The extension's error page for system error `code` as a whole response ("HTTP/1.1 200 OK",
// Content-Length, the error-page header block, the page): text 437 for access denied (5), else
// 151, in the request's resource language, else English, HTML-escaped, inside a right-to-left
// element for "ar" and "he". False (the page is still built, without the text) when no text
// was found.
bool BuildErrorMessage(CommonInfo& info, DWORD code, std::string& response);

}  // namespace quodeck::extension

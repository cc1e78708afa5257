// File shares. A share path names a document as "\\server\share\folder\file" (forward slashes
// are read alike); this platform has no network redirector, so each share is mapped in
// <root>/platform.xml to a local folder, its root:
//
//   <shares>
//     <share name="\\store\docs" root="/srv/shares/docs">   (root: absolute)
//       <allow user="QUODECK\jsmith"/>                     (optional: account "DOMAIN\name")
//       <allow sid="S-1-5-21-...-513"/>                    (optional: the user's SID or a group's)
//     </share>
//   </shares>
//
// A share without <allow> elements is open to every user; with them, only to a token whose
// user is named (case-insensitive) or whose user SID or an enabled group SID is listed. Server
// and share names compare case-insensitively. A share listed twice keeps its first entry; an
// entry without a name, or with a root that is not absolute, is skipped.
//
// Every path is confined to its share's root: the rest of the path may not be empty, hold a
// NUL or control byte, a "*" or "?", or a "." or ".." component; resolved with its links it
// must stay inside the root (resolved too), and it must name one regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/win32/Types.h"

namespace pugi {
class xml_document;
}

namespace platform::shares {

struct Share {
  std::string server;  // "store"
  std::string name;    // "docs"
  std::filesystem::path root;
  std::vector<std::string> users;                // "DOMAIN\name"
  std::vector<platform::security::Sid> sids;     // user or group SIDs
  bool restricted = false;                       // it has <allow> elements
  bool Open() const { return !restricted; }
};

class ShareMap {
 public:
  // The <shares> element of the current platform.xml (read at each call: the file may change).
  static ShareMap FromConfig();
  // The share map of a <platform> document's text (tests, fuzzing); an unparsable text is empty.
  static ShareMap FromText(const std::string& platformXml);

  const std::vector<Share>& Shares() const { return shares_; }

  // Splits a share path into its share and the rest ("folder/file", '/'-separated, checked as
  // the header says, not yet resolved). ERROR_BAD_NETPATH: not a share path or no such share;
  // ERROR_INVALID_NAME: the rest is empty or breaks a rule. `share` points into this map.
  DWORD Split(const std::string& sharePath, const Share*& share, std::string& rest) const;

  // May `token` read from `share`? (See the header for who may.) A null token may not.
  static bool Allows(const Share& share, const platform::security::Token* token);

  // The local path of a share path for `token`: split, access checked, resolved with its links
  // inside the root, a regular file. 0 and `local`; ERROR_BAD_NETPATH, ERROR_INVALID_NAME,
  // ERROR_ACCESS_DENIED (the token may not read the share, or the file resolves outside its
  // root), ERROR_FILE_NOT_FOUND, ERROR_CANT_ACCESS_FILE (not a regular file).
  DWORD Resolve(const std::string& sharePath, const platform::security::Token* token, std::string& local) const;

 private:
  static ShareMap FromDocument(const pugi::xml_document& doc);
  std::vector<Share> shares_;
};

// The access check for the user's token that the view records (the user's own access to a
// share document was checked as that user): the calling thread's impersonation token may read
// the document at `sharePath` (ShareMap::Resolve with that token, then the file opens for
// reading). A thread that is not impersonating fails with ERROR_NO_TOKEN: the process's own
// access never counts for a user. 0 when the user may read it.
DWORD CheckUserShareAccess(const std::string& sharePath);

// Copies the share document at `sharePath` for the calling thread's impersonation token (none:
// ERROR_NO_TOKEN) into the new file `destination` (mode 0600; an entry already there is kept
// and the copy fails with ERROR_FILE_EXISTS). `limitBytes` above 0 is the size at which the copy
// is refused with ERROR_FILE_TOO_LARGE: checked on the open file before copying and again on
// every block read, so a file that grows meanwhile is caught. `size` receives the file's size
// (its size as first seen, or the bytes read when they went past it). Any failure leaves no
// destination file. Errors as Resolve's, ERROR_READ_FAULT/ERROR_WRITE_FAULT, ERROR_FILE_EXISTS;
// ERROR_DISK_FULL when the destination's device has no room left; ERROR_SHARING_VIOLATION when
// the document changed while it was copied (its size or modification time then differs from
// what the open file showed first: someone is still writing it), since such a copy may hold
// half of the document.
DWORD CopyShareFile(const std::string& sharePath, const std::string& destination, std::int64_t limitBytes,
                    std::int64_t& size);

}  // namespace platform::shares

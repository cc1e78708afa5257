/*
 * Maps share paths to local files on behalf of a user's token and copies such files out. A map is
 * built from XML; Resolve then takes a path through splitting, the access check and link
 * resolution to a local path. The two free functions at the end build a fresh map for each call,
 * resolve with the calling thread's token and open the result, so the access check and the copy go
 * through the same steps. The copy then works on the open descriptor, and the size and
 * modification time taken at opening are what later changes are measured against.
 */
#include "platform/shares/ShareMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <pugixml.hpp>

#include "platform/config/PlatformConfig.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace platform::shares {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "\\server\share" (or with '/') into its two names; false for anything else.
bool SplitShareName(const std::string& text, std::string& server, std::string& share, std::string& rest) {
  // For "\\store\docs\a\b.doc" this gives "store", "docs" and "a\b.doc". The outputs are written
  // only once both names are found, so a false return leaves them as they were.
  if (text.size() < 2 || !IsSeparator(text[0]) || !IsSeparator(text[1])) return false;
  std::size_t serverEnd = 2;
  while (serverEnd < text.size() && !IsSeparator(text[serverEnd])) ++serverEnd;
  if (serverEnd == 2 || serverEnd == text.size()) return false;
  std::size_t shareEnd = serverEnd + 1;
  while (shareEnd < text.size() && !IsSeparator(text[shareEnd])) ++shareEnd;
  if (shareEnd == serverEnd + 1) return false;
  server = text.substr(2, serverEnd - 2);
  share = text.substr(serverEnd + 1, shareEnd - serverEnd - 1);
  // A single trailing separator, as in "\\store\docs\", gives an empty rest, the same as no
  // separator at all.
  rest = shareEnd < text.size() ? text.substr(shareEnd + 1) : std::string();
  return true;
}

// The rest of a share path as '/'-separated components, each a plain name.
bool CheckRest(const std::string& rest, std::string& out) {
  out.clear();
  if (rest.empty()) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing separator yields one last empty component: "a/" has size 2,
  // the second round starts at 2, and the empty part is refused. After "a" the start is already 2
  // with size 1 and the loop ends.
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string part = rest.substr(start, end - start);
    // The empty test also refuses leading and doubled separators, so an accepted rest is a
    // relative path.
    if (part.empty() || part == "." || part == "..") return false;
    // The bytes are taken as unsigned, since with a signed char every byte from 0x80 up, as in
    // UTF-8 names, would count as below 0x20 and be refused.
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7F || c == '*' || c == '?') return false;
    }
    if (!out.empty()) out += '/';
    out += part;
    start = end + 1;
  }
  return true;
}

// Closes a descriptor when the scope ends.
struct Fd {
  // -1 means there is nothing to close, which is also what a failed ::open leaves here.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Used for errors from ::open and from canonical, so both report a missing file in the same way.
// ELOOP is what O_NOFOLLOW gives for a link, hence the same code as for something that is not a
// regular file.
DWORD FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ELOOP:
      return ERROR_CANT_ACCESS_FILE;
    default:
      return ERROR_READ_FAULT;
  }
}

// Opens the resolved file for reading: a regular file, never through a link at its end.
DWORD OpenRegular(const std::string& local, Fd& file, struct stat& st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it. The type is read from the descriptor, not the path, so it describes what was
  // really opened.
  file.fd = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) return FromErrno(errno);
  if (::fstat(file.fd, &st) != 0) return ERROR_READ_FAULT;
  if (!S_ISREG(st.st_mode)) return ERROR_CANT_ACCESS_FILE;
  return ERROR_SUCCESS;
}

}  // namespace

// The shared pointer keeps the document alive while it is read. Without a document the map is
// empty, and Split then answers ERROR_BAD_NETPATH for every path.
ShareMap ShareMap::FromConfig() {
  std::shared_ptr<const pugi::xml_document> doc = platform::config::Document();
  return doc ? FromDocument(*doc) : ShareMap();
}

ShareMap ShareMap::FromText(const std::string& platformXml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(platformXml.data(), platformXml.size(), pugi::parse_default & ~pugi::parse_doctype))
    return ShareMap();
  return FromDocument(doc);
}

// A missing <platform> or <shares> gives an empty pugixml node, so the loop simply does not run. A
// bad entry is skipped by itself and does not affect the others.
ShareMap ShareMap::FromDocument(const pugi::xml_document& doc) {
  ShareMap map;
  for (const pugi::xml_node& node : doc.child("platform").child("shares").children("share")) {
    Share share;
    std::string rest;
    // A missing attribute reads as "" and fails the split. A name that goes on past the share,
    // such as "\\store\docs\sub", is refused by the test on the rest.
    if (!SplitShareName(node.attribute("name").as_string(), share.server, share.name, rest) || !rest.empty()) continue;
    share.root = node.attribute("root").as_string();
    if (!share.root.is_absolute()) continue;
    for (const pugi::xml_node& allow : node.children("allow")) {
      const std::string user = allow.attribute("user").as_string();
      if (!user.empty()) share.users.push_back(user);
      platform::security::Sid sid;
      const std::string sidText = allow.attribute("sid").as_string();
      // A SID that does not parse is dropped, but the share still becomes restricted below. If
      // nothing usable remains, both lists are empty and Allows refuses everyone.
      if (!sidText.empty() && platform::security::Sid::Parse(sidText, sid)) share.sids.push_back(sid);
      // An <allow> that names nobody usable still closes the share to everyone else.
      share.restricted = true;
    }
    bool listed = false;
    for (const Share& s : map.shares_) {
      // With "\\store\docs" already in the map, a later "\\STORE\Docs" counts as listed and is
      // dropped along with its root and its <allow> entries.
      listed = listed || (quodeck::EqualsNoCase(s.server, share.server) && quodeck::EqualsNoCase(s.name, share.name));
    }
    if (!listed) map.shares_.push_back(std::move(share));
  }
  return map;
}

DWORD ShareMap::Split(const std::string& sharePath, const Share*& share, std::string& rest) const {
  // Cleared first, so a null `share` afterwards means no match. On ERROR_INVALID_NAME it is
  // already set, because the share is looked up before the rest is checked.
  share = nullptr;
  std::string server, name, tail;
  if (!SplitShareName(sharePath, server, name, tail)) return ERROR_BAD_NETPATH;
  for (const Share& s : shares_) {
    if (quodeck::EqualsNoCase(s.server, server) && quodeck::EqualsNoCase(s.name, name)) {
      share = &s;
      break;
    }
  }
  if (share == nullptr) return ERROR_BAD_NETPATH;
  if (!CheckRest(tail, rest)) return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

bool ShareMap::Allows(const Share& share, const platform::security::Token* token) {
  // This comes before the open-share test, so even a share without <allow> elements needs a token.
  if (token == nullptr) return false;
  if (share.Open()) return true;
  const platform::security::TokenInfo& info = token->Info();
  // The account is compared as one string in the "DOMAIN\name" form, so an <allow> user given
  // without its domain does not match.
  const std::string account = info.domain + "\\" + info.user;
  for (const std::string& user : share.users) {
    if (quodeck::EqualsNoCase(user, account)) return true;
  }
  for (const platform::security::Sid& sid : share.sids) {
    if (token->IsMember(sid)) return true;
  }
  return false;
}

DWORD ShareMap::Resolve(const std::string& sharePath, const platform::security::Token* token,
                        std::string& local) const {
  const Share* share = nullptr;
  std::string rest;
  DWORD error = Split(sharePath, share, rest);
  if (error != ERROR_SUCCESS) return error;
  // Access is decided before the file system is touched, so a refused user gets the same answer
  // whether or not the file exists.
  if (!Allows(*share, token)) return ERROR_ACCESS_DENIED;
  std::error_code ec;
  // The root is resolved as well, because the comparison below is between two resolved paths. If
  // the root itself is a link, comparing against its unresolved form would refuse every file in
  // it.
  const fs::path root = fs::canonical(share->root, ec);
  if (ec) return ERROR_BAD_NETPATH;
  // operator/ would discard the root if `rest` were absolute; CheckRest has ruled that out by
  // refusing an empty first component.
  const fs::path file = fs::canonical(root / rest, ec);
  if (ec) return FromErrno(ec.value());
  // Inside the root: the resolved path goes on from the resolved root, component by component.
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    // Comparing whole components keeps "/srv/docs2/x" out of the root "/srv/docs", where a plain
    // string prefix would match.
    if (f == file.end() || *f != *r) return ERROR_ACCESS_DENIED;
  }
  // The path resolved to the root itself, for instance through a link that points back to it.
  if (f == file.end()) return ERROR_ACCESS_DENIED;
  // A failed status query yields a status that is not a regular file, so it ends in the same
  // refusal and `ec` needs no test.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return ERROR_CANT_ACCESS_FILE;
  local = file.string();
  return ERROR_SUCCESS;
}

namespace {

// Opens the share document for the calling thread's impersonation token.
DWORD OpenForThreadUser(const std::string& sharePath, Fd& file, struct stat& st) {
  // Resolve gets only a raw pointer, so this shared pointer has to stay in scope until it returns.
  const std::shared_ptr<platform::security::Token> token = platform::security::CurrentThreadToken();
  if (!token) return ERROR_NO_TOKEN;
  std::string local;
  // The map is a temporary that lives until the end of this statement; only the string `local`
  // outlasts it, and no pointer to a Share is kept.
  const DWORD error = ShareMap::FromConfig().Resolve(sharePath, token.get(), local);
  if (error != ERROR_SUCCESS) return error;
  return OpenRegular(local, file, st);
}

}  // namespace

// Opening the file is part of the test; the descriptor closes again on return and the file's
// details are dropped.
DWORD CheckUserShareAccess(const std::string& sharePath) {
  Fd file;
  struct stat st {};
  return OpenForThreadUser(sharePath, file, st);
}

DWORD CopyShareFile(const std::string& sharePath, const std::string& destination, std::int64_t limitBytes,
                    std::int64_t& size) {
  size = 0;
  Fd file;
  struct stat st {};
  DWORD error = OpenForThreadUser(sharePath, file, st);
  if (error != ERROR_SUCCESS) return error;
  // Set before the limit test, so the caller learns the size of a file that was refused. With a
  // limit of 1000, a file of 999 bytes passes and one of 1000 does not; a limit of 0 or less turns
  // the test off.
  size = st.st_size;
  if (limitBytes > 0 && size >= limitBytes) return ERROR_FILE_TOO_LARGE;
  std::int64_t copied = 0;
  // A copy for one conversion: made again by the next view, never trusted after a restart, so
  // not flushed to disk.
  error = platform::win32::CreateDerivedFileWhole(destination, 0600, [&](platform::win32::WholeFileWriter& out) -> DWORD {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return ERROR_READ_FAULT;
      }
      if (got == 0) return ERROR_SUCCESS;
      // Counted before the write, so the block that reaches the limit is not written.
      copied += got;
      // The file grew since it was measured: the limit holds for what is read.
      if (limitBytes > 0 && copied >= limitBytes) return ERROR_FILE_TOO_LARGE;
      const DWORD written = out.Write(buffer, static_cast<std::size_t>(got));
      // A full device is said as such: the operator's remedy differs from a failing one.
      if (written == ERROR_DISK_FULL) return ERROR_DISK_FULL;
      if (written != ERROR_SUCCESS) return ERROR_WRITE_FAULT;
    }
  });
  if (copied > size) size = copied;
  if (error == ERROR_SUCCESS) {
    // The document changed under the copy: what was read may be half of it.
    struct stat after {};
    // The byte count is compared too, since a matching size and time alone do not prove that the
    // loop read that many bytes. The destination is already complete at this point, so it has to
    // be removed here.
    if (::fstat(file.fd, &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || copied != st.st_size) {
      ::unlink(destination.c_str());
      return ERROR_SHARING_VIOLATION;
    }
  }
  return error;
}

}  // namespace platform::shares

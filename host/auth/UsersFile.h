// The users file of Basic logins: one line per user,
//
//   user:pbkdf2-sha256:<iterations>:<salt base64>:<key base64>
//
// where key = PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes. Blank lines and lines
// that start with "#" are ignored. A malformed line (wrong field count or scheme, iterations
// outside 1..10000000, salt under 8 or over 64 bytes, key not 32 bytes, a user name that is
// empty, over 256 bytes, or holds a control byte, a colon or a backslash, a user named twice without
// regard to case) is skipped and reported by its line number; its text never is, since it may
// hold a key.
//
// The file holds password keys: it is private to the service (mode 0600), read through
// ReadPrivateFile and written through CreateFileWhole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/Sid.h"

namespace host::auth {

// Iterations of a line this system writes (the 2023 OWASP figure for PBKDF2-HMAC-SHA256). A
// line may name fewer (tests do, to stay fast); a login costs as many as its line names.
inline constexpr unsigned kDefaultIterations = 600000;

struct UserEntry {
  std::string name;          // as the file spells it
  unsigned iterations = 0;
  std::string salt;          // bytes
  std::string key;           // bytes (32)
  std::size_t line = 0;      // 1-based
};

struct UsersFile {
  std::vector<UserEntry> users;
  std::vector<std::string> problems;  // "line 3: the salt is not Base64", one per skipped line

  // The entry of `name` (ASCII letters compare without case); nullptr when none.
  const UserEntry* Find(std::string_view name) const;

  // What a login of a name the file lacks is checked against, so that its answer takes as long
  // as a known user's and does not tell who exists: an entry no password derives, with the
  // highest iterations of the file's users (a fixed count would cost more or less than they
  // do). Iterations 0, and nothing to derive, when the file names no user: every name is then
  // unknown alike.
  UserEntry Decoy() const;
};

UsersFile ParseUsersFile(std::string_view text);

// True when `password` derives the entry's key (compared in constant time).
bool VerifyPassword(const UserEntry& entry, std::string_view password);

// A line (without its line end) for `user` with `password`, a fresh 16-byte random salt and
// `iterations`; empty when the random source or the derivation fails, or `user` could not be
// read back.
std::string MakeUsersLine(std::string_view user, std::string_view password, unsigned iterations = kDefaultIterations);

// A random password of 20 letters and digits (about 119 bits); empty when the random source
// fails.
std::string RandomPassword();

// Sets `user`'s password in the users file at `path` (the operator's command): the user's line
// is replaced (names compare without ASCII case) or appended, every other line kept as it is,
// and the file replaced whole with mode 0600. A missing file is created. False with `error`
// (naming the file, never the password) for an empty password, a user name the file cannot
// hold, a file that is not private, or a failed write. A running host reads the file at start.
bool SetUsersFilePassword(const std::string& path, std::string_view user, std::string_view password,
                          std::string& error, unsigned iterations = kDefaultIterations);

// The SID of a users-file account. The users file has no SIDs of its own, so one is derived,
// stable for as long as the domain and the name stay the same:
//   domain SID  S-1-5-21-<a>-<b>-<c>, a, b, c the first 12 bytes of
//               SHA-256("isapi-host users file\0" + upper-case domain), little-endian words
//   RID         1000 + (the first 4 bytes of SHA-256(lower-case user), little-endian)
//               modulo 0x3FFFFC00, so below 2^30
// Two names of one file with the same RID are reported as a malformed line by BasicLogin.
platform::security::Sid UsersFileSid(std::string_view domain, std::string_view user);

}  // namespace host::auth

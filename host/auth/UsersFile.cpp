/*
 * Reads, checks and writes password entries that are kept as text lines. ParseUsersFile cuts the
 * text into lines and lets ParseLine fill one entry each, collecting a problem instead of failing
 * as a whole. VerifyPassword and MakeUsersLine share Derive, so a line written here verifies with
 * the same computation. SetUsersFilePassword works on the raw text rather than on parsed entries,
 * which is how comments and unreadable lines survive a password change.
 */
#include "host/auth/UsersFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "host/auth/BasicCredentials.h"
#include "host/net/HttpMessage.h"
#include "platform/text/Base64.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace host::auth {
namespace {

using platform::text::Base64Others;
using platform::text::DecodeBase64;

constexpr std::string_view kScheme = "pbkdf2-sha256";
// Bounds what one login can cost, and keeps the count within the int that Derive casts it to.
constexpr unsigned kMaxIterations = 10000000;
constexpr std::size_t kMinSalt = 8, kMaxSalt = 64, kKeyBytes = 32, kMaxUserBytes = 256;

bool SameName(std::string_view a, std::string_view b) { return net::EqualsNoCase(a, b); }

// Why `name` cannot be a user name; nullptr when it can.
const char* NameProblem(std::string_view name) {
  if (name.empty()) return "the user name is empty";
  if (name.size() > kMaxUserBytes) return "the user name is longer than 256 bytes";
  // Bytes from 0x80 up pass, so names in UTF-8 are accepted; they are not checked for being
  // well-formed. A colon would end the name field early when the line is read back.
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "the user name holds a control character";
    if (c == '\\') return "the user name holds a backslash";
    if (c == ':') return "the user name holds a colon";
  }
  return nullptr;
}

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty line gives one empty field.
// Five fields therefore mean exactly four separators. The views point into `line`, which must
// outlive them.
std::vector<std::string_view> Split(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// Why the line cannot be read; "" when `entry` was filled.
std::string ParseLine(std::string_view line, UserEntry& entry) {
  const std::vector<std::string_view> fields = Split(line, ':');
  if (fields.size() != 5) return "not user:pbkdf2-sha256:iterations:salt:key";
  if (const char* problem = NameProblem(fields[0])) return problem;
  if (fields[1] != kScheme) return "the scheme is not pbkdf2-sha256";
  unsigned iterations = 0;
  const std::string_view count = fields[2];
  // The number must fill the whole field: "600000x" stops at the x, so `end` falls short and the
  // line is refused. A sign is not accepted for an unsigned value, and one too large for it sets
  // `error`.
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (count.empty() || error != std::errc() || end != count.data() + count.size() || iterations == 0 ||
      iterations > kMaxIterations)
    return "the iteration count is not a number from 1 to 10000000";
  if (!DecodeBase64(fields[3], entry.salt, Base64Others::Strict) || entry.salt.size() < kMinSalt || entry.salt.size() > kMaxSalt)
    return "the salt is not 8 to 64 bytes of Base64";
  if (!DecodeBase64(fields[4], entry.key, Base64Others::Strict) || entry.key.size() != kKeyBytes)
    return "the key is not 32 bytes of Base64";
  entry.name.assign(fields[0]);
  entry.iterations = iterations;
  return std::string();
}

// The key is taken as a reference to an array of exactly kKeyBytes, so a buffer of another size
// does not compile.
bool Derive(std::string_view password, std::string_view salt, unsigned iterations, unsigned char (&key)[kKeyBytes]) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), EVP_sha256(), kKeyBytes, key) == 1;
}

// Built by shifts so that the result is the same on every byte order: the bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The pointer leads into `users` and is invalid once that vector grows or is moved from.
const UserEntry* UsersFile::Find(std::string_view name) const {
  for (const UserEntry& entry : users)
    if (SameName(entry.name, name)) return &entry;
  return nullptr;
}

UserEntry UsersFile::Decoy() const {
  UserEntry decoy;
  // For users with 1000, 600000 and 100000 iterations the decoy gets 600000.
  for (const UserEntry& entry : users) decoy.iterations = std::max(decoy.iterations, entry.iterations);
  decoy.salt.assign(16, '\0');
  // The full key length matters: VerifyPassword returns before deriving when the size differs, and
  // the time of the answer would then show it.
  decoy.key.assign(kKeyBytes, '\0');
  return decoy;
}

UsersFile ParseUsersFile(std::string_view text) {
  UsersFile file;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines and comments are skipped, so the number is the one an editor
    // shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    UserEntry entry;
    std::string problem = ParseLine(line, entry);
    if (problem.empty()) {
      // The first line of a user stands and a later one is reported. Only accepted entries are
      // searched, so a malformed earlier line does not block a good one.
      if (const UserEntry* earlier = file.Find(entry.name))
        problem = "the user \"" + entry.name + "\" is already on line " + std::to_string(earlier->line);
    }
    if (!problem.empty()) {
      file.problems.push_back("line " + std::to_string(number) + ": " + problem);
      continue;
    }
    entry.line = number;
    file.users.push_back(std::move(entry));
  }
  return file;
}

// An entry with no iterations or a key of the wrong size never matches, and nothing is derived for
// it.
bool VerifyPassword(const UserEntry& entry, std::string_view password) {
  unsigned char key[kKeyBytes];
  if (entry.iterations == 0 || entry.key.size() != kKeyBytes || !Derive(password, entry.salt, entry.iterations, key)) return false;
  const bool same = CRYPTO_memcmp(key, entry.key.data(), kKeyBytes) == 0;
  // A plain memset of a local that is not read again could be optimised away; this call is not.
  OPENSSL_cleanse(key, sizeof key);
  return same;
}

std::string MakeUsersLine(std::string_view user, std::string_view password, unsigned iterations) {
  // The same limits as in ParseLine, so a line made here can be read back. An empty password is
  // not refused at this point; SetUsersFilePassword does that.
  if (NameProblem(user) != nullptr || iterations == 0 || iterations > kMaxIterations) return std::string();
  unsigned char salt[16];
  unsigned char key[kKeyBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return std::string();
  const std::string_view saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
  if (!Derive(password, saltBytes, iterations, key)) return std::string();
  std::string line = std::string(user) + ":" + std::string(kScheme) + ":" + std::to_string(iterations) + ":" +
                     EncodeBase64(saltBytes) + ":" + EncodeBase64({reinterpret_cast<const char*>(key), sizeof key});
  OPENSSL_cleanse(key, sizeof key);
  return line;
}

std::string RandomPassword() {
  static constexpr char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kCharacters - 1;  // 62
  std::string password;
  // Runs until 20 characters are kept, not for 20 draws, because 8 of the 256 byte values are
  // dropped. A byte of 200 gives 200 % 62 = 14, the letter O.
  while (password.size() < 20) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) return std::string();
    // 248 = 4 * 62: bytes at or above it are dropped so every character is equally likely.
    if (byte < 248) password.push_back(kCharacters[byte % kCount]);
  }
  return password;
}

platform::security::Sid UsersFileSid(std::string_view domain, std::string_view user) {
  std::string domainText("isapi-host users file", sizeof "isapi-host users file");  // with its NUL
  domainText += net::ToUpperAscii(domain);
  const std::string userText = net::ToLowerAscii(user);
  unsigned char domainHash[SHA256_DIGEST_LENGTH];
  unsigned char userHash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(domainText.data()), domainText.size(), domainHash);
  SHA256(reinterpret_cast<const unsigned char*>(userText.data()), userText.size(), userHash);
  platform::security::Sid sid;
  sid.authority = 5;
  // The RID lies between 1000 and 0x3FFFFFE7. Both names are brought to one case before hashing,
  // so another spelling of the same name gives the same SID; a change to the text or the byte
  // choice would change the SID of every account.
  sid.subAuthorities = {21, LittleEndian32(domainHash), LittleEndian32(domainHash + 4), LittleEndian32(domainHash + 8),
                        1000 + LittleEndian32(userHash) % 0x3FFFFC00u};
  return sid;
}

bool SetUsersFilePassword(const std::string& path, std::string_view user, std::string_view password,
                          std::string& error, unsigned iterations) {
  if (password.empty()) {
    error = "an empty password is refused";
    return false;
  }
  const std::string line = MakeUsersLine(user, password, iterations);
  if (line.empty()) {
    error = "the user name cannot stand in a users file";
    return false;
  }
  constexpr std::size_t kMaxBytes = 1024 * 1024;
  std::string text;
  DWORD rc = platform::win32::ReadPrivateFile(path, kMaxBytes, text);
  // A missing file counts as an empty one, so the first password creates it. Any other failure
  // stops here, before anything is written.
  if (rc == ERROR_FILE_NOT_FOUND) {
    text.clear();
  } else if (rc != ERROR_SUCCESS) {
    error = "users file " + path + " " + platform::win32::PrivateFileProblem(rc);
    return false;
  }
  std::string kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view current = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string_view name = current.substr(0, current.find(':'));
    // Only the name is compared, so a malformed line of this user goes too, as does every
    // duplicate. Comments and lines without a colon are kept.
    if (!current.empty() && current.front() != '#' && current.find(':') != std::string_view::npos &&
        SameName(name, user)) {
      continue;  // the user's old line
    }
    // A '\r' is still part of `current` and survives. A last line without a line end gets one
    // here, or the new line would run on from it.
    kept.append(current);
    kept.push_back('\n');
  }
  // The new line goes last, wherever the old one stood.
  kept += line + "\n";
  rc = platform::win32::ReplaceFileWhole(path, kept, 0600);
  if (rc != ERROR_SUCCESS) {
    error = "users file " + path + " cannot be written (error " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace host::auth

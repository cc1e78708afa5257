/*
 * Collects helpers for hashing, keyed digests, registry content types, error texts and user-agent
 * tests. HmacSha256Base64 carries both the document password proof and the session password hash;
 * each starts its message with its own label, so one secret serves both without their messages
 * coinciding. CalculateHashFolder uses the plain 32-bit Hash instead, which only derives a folder
 * name. The functions keep no state between calls.
 */
#include "common/CQDUtil.h"

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <uuid/uuid.h>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/registry/Registry.h"
#include "platform/win32/ErrorText.h"

std::string CQDUtil::Hash(const char* text) {
  std::uint32_t h = 0;
  if (text) {
    for (const char* p = text; *p; ++p) {
      std::int32_t c = static_cast<signed char>(*p);
      // Unsigned arithmetic wraps at 32 bits. "ab" gives 97 * 33 + 98 = 3299. The signed cast
      // above fixes the result for bytes from 0x80 up, whether or not the platform's char is
      // signed. Null and empty text both give "0".
      h = h * 33u + static_cast<std::uint32_t>(c);
    }
  }
  return std::to_string(h);
}

bool CalculateHashFolder(std::string& user, std::string& cookie, std::string& hashFolder) {
  // Both strings are lowered in the caller's own variables, even when the folder is already known,
  // so "Bob" and "bob" get the same folder.
  user = quodeck::ToLowerAscii(user);
  cookie = quodeck::ToLowerAscii(cookie);
  LogPrint("[CalculateHashFolder] AuthUser %s", user.c_str());
  // A folder already set is kept, and an empty user is then no error.
  if (!hashFolder.empty()) return true;
  if (user.empty()) {
    LogPrint("Error. AuthUser is empty and no form-auth cookie is present.  AuthUser <%s> ", user.c_str());
    return false;
  }
  hashFolder = CQDUtil::Hash(user.c_str());
  LogPrint("Calculated hash based on AuthUser <%s> result <%s>", user.c_str(), hashFolder.c_str());
  return true;
}

std::string HmacSha256Base64(std::string_view key, std::string_view message) {
  if (key.empty()) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length)) {
    return std::string();
  }
  std::string text(reinterpret_cast<const char*>(digest), length);
  // OPENSSL_cleanse is used because a plain memset of a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(digest, sizeof(digest));
  Encode64(text);
  return text;
}

bool Sha256OfFile(const std::string& path, std::string& hex) {
  hex.clear();
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  unsigned char block[64 * 1024];
  while (ok) {
    const std::size_t read = std::fread(block, 1, sizeof block, file);
    if (read > 0) ok = EVP_DigestUpdate(context, block, read) == 1;
    // A short block means the end or a read error, and ferror tells them apart. A file of exactly
    // 65536 bytes takes a second read, which returns 0.
    if (read < sizeof block) {
      ok = ok && std::ferror(file) == 0;
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  // Reached on failure as well; a null context is accepted here.
  EVP_MD_CTX_free(context);
  std::fclose(file);
  if (!ok) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return true;
}

std::string DocumentPasswordProof(std::string_view secret, std::string_view password) {
  if (password.empty() || secret.empty()) return std::string();
  std::string message = "document-password\n";
  message.append(password.data(), password.size());
  std::string proof = HmacSha256Base64(secret, message);
  OPENSSL_cleanse(message.data(), message.size());
  return proof;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts count as equal, and DocumentPasswordProof returns empty text when it has no
  // proof, so a caller has to rule out emptiness before comparing.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string GetBase64SessionPasswordHash(const ci_string& cookie, std::string password, std::string_view secret) {
  ci_string session = GetNextToken(cookie, "sessionid=", ";", 0);
  if (session.empty()) {
    LogPrint("GetBase64SessionPasswordHash didn't find sessionid");
    return std::string();
  }
  if (password.empty()) {
    LogPrint("GetBase64SessionPasswordHash EMPTY PASSWORD, found sessionid");
    return std::string();
  }
  if (secret.empty()) {
    LogPrint("GetBase64SessionPasswordHash has no install secret");
    return std::string();
  }
  // The session id's length goes first, so no other (session, password) pair gives the
  // same message.
  std::string message = "session-password-key\n" + std::to_string(session.size()) + ":";
  // Session "ab" with password "c" gives "2:abc" after the label, and session "a" with "bc" gives
  // "1:abc".
  message.append(session.data(), session.size());
  message += password;
  std::string key = HmacSha256Base64(secret, message);
  OPENSSL_cleanse(message.data(), message.size());
  // The password came by value, so this wipes only the function's own copy.
  OPENSSL_cleanse(password.data(), password.size());
  return key;
}

bool CreateGUID(std::string& out) {
  uuid_t id;
  uuid_generate(id);
  // 36 characters and the closing null.
  char text[37] = {};
  uuid_unparse_lower(id, text);
  out = text;
  return true;
}

namespace {
// The error of opening HKEY_CLASSES_ROOT\<name> (the key is closed again at once).
LONG ClassKeyOpenError(const char* name) {
  HKEY key = nullptr;
  LONG err = RegOpenKeyEx(HKEY_CLASSES_ROOT, name, 0, KEY_READ, &key);
  if (err == ERROR_SUCCESS) RegCloseKey(key);
  return err;
}
}  // namespace

bool IdentifyContentType(const char* extension, std::string& out) {
  const char* name = extension ? extension : "";
  LONG openErr = ERROR_BAD_PATHNAME;  // of the key: fails the caller
  LONG err = ERROR_BAD_PATHNAME;      // of the value: traced only
  char buffer[256] = {};
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  // An empty name, or one with a backslash that would lead into a subkey, never reaches the
  // registry and fails with the preset error.
  if (*name && std::string_view(name).find('\\') == std::string_view::npos) {
    // Every show asks this twice: the value is read without opening a key handle. Not found
    // means a missing key or a missing value; only then is the key opened, to tell which.
    err = RegGetValue(HKEY_CLASSES_ROOT, name, "Content Type", RRF_RT_ANY | RRF_NOEXPAND, &type, buffer, &size);
    // Any other error of the value read, such as a value too long for the buffer, still counts as
    // the key being there.
    openErr = err == ERROR_FILE_NOT_FOUND ? ClassKeyOpenError(name) : ERROR_SUCCESS;
  }
  if (openErr != ERROR_SUCCESS) {
    LogPrintError(static_cast<DWORD>(openErr),
                  "IdentifyContentType error. Can not open  HKEY_CLASSES_ROOT for %s error %d", name,
                  static_cast<int>(openErr));
    return false;
  }
  // The read accepts any type, so the check for text happens here.
  if (err == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) err = ERROR_INVALID_DATA;
  if (err == ERROR_SUCCESS && size > 0 && buffer[size - 1] != '\0') err = ERROR_INVALID_DATA;
  if (err != ERROR_SUCCESS) {
    LogPrintError(static_cast<DWORD>(err), "IdentifyContentType error. Can not open  HKEY_CLASSES_ROOT for %s error %d",
                  "Content Type", static_cast<int>(err));
  } else if (size == 0) {
    out.clear();
  } else {
    // The size includes the null: "text/html" arrives as 10 bytes and 9 are kept. Size 0 is
    // handled above because size - 1 would wrap.
    out.assign(buffer, size - 1);
  }
  // True says only that the key exists. After a value error out is unchanged, so the caller sets
  // it beforehand.
  return true;
}

bool FormatErrorText(std::int32_t code, std::string& out) {
  std::string text;
  if (!platform::win32::FormatMessageText(static_cast<DWORD>(code), text) || text.empty()) return false;
  // Line breaks become spaces, so the text stays on one line and the closing break is trimmed with
  // the trailing spaces.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // The text is appended to what out holds. The code prints signed: 0x80070002 appears as
  // -2147024894.
  out += " Error: " + std::to_string(code) + " " + text;
  return true;
}

bool IsInternetExplorer(const ci_string& userAgent) {
  if (userAgent.compare(0, 9, "MSIE 5.01") == 0 && userAgent.size() >= 9) return true;
  // These agents are accepted wherever the name occurs, before the Windows, version and Opera
  // tests below.
  for (const char* agent : {"Microsoft Data Access Internet Publishing Provider", "OWAMIMECTL",
                            "DHTML Editing Control", "Exchange Admin"}) {
    if (userAgent.find(agent) != ci_string::npos) return true;
  }
  ci_string::size_type msie = userAgent.find("MSIE ");
  if (msie == ci_string::npos || userAgent.find("Windows") == ci_string::npos) return false;
  ci_string::size_type after = msie + 5;
  signed char version = after < userAgent.size() ? static_cast<signed char>(userAgent[after]) : 0;
  if (!(version > '4')) return false;
  return userAgent.find("Opera") == ci_string::npos && userAgent.find("owaauth") == ci_string::npos;
}

// The set is matched character by character, not as a sequence, so its repeated signs change
// nothing. Empty text passes.
bool HasNoSpecialChars(std::string_view text) { return text.find_first_of("!|*&=()=,") == std::string_view::npos; }

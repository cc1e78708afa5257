// Product utilities shared by the request pipeline, the command states and the settings
// base: the product's text hash (user folders, cache ids, file-date marks), the per-user hash
// folder, the session password key, GUID text, the content type of a file extension, the
// text of a system error, the browser test and the mailbox-name character test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/ci_string.h"

class CQDUtil {
 public:
  virtual ~CQDUtil() = default;

  // h = h * 33 + c over the bytes up to the first zero, c read as a signed byte, modulo 2^32,
  // as unsigned decimal ("abc" gives "108966", "" gives "0"). Not a secret-safe hash: it names
  // folders and ids. It never traces its input (user names, session ids).
  static std::string Hash(const char* text);
};

// Lower-cases the user name and the cookie text in place (ASCII letters). A hash folder the
// caller already filled (from a form-authentication cookie) is kept; otherwise it becomes
// CQDUtil::Hash of the lower-cased user name. False, with a trace line, for an empty user
// name and no preset folder. The cookie is never traced.
bool CalculateHashFolder(std::string& user, std::string& cookie, std::string& hashFolder);

// The session password key: Base64 of HMAC-SHA-256 under `secret` (the per-install secret the
// caller holds) over the session id (the cookie text after the first "sessionid=", any letter
// case, up to ";" or the end) and the password. The key changes with the secret, the session
// and the password, and tells nothing about the password without the secret. Empty, with a
// trace line that names neither the session nor the password, when the cookie has no session
// id, the password is empty, or the secret is empty.
std::string GetBase64SessionPasswordHash(const ci_string& cookie, std::string password, std::string_view secret);

// The keyed proof of a document password kept with a protected conversion (the folder cache's
// password hash, the cache table's password field): Base64 of HMAC-SHA-256 under `secret` (the
// per-install secret) over a fixed label and the password; 44 characters. The handler makes it
// when it registers a folder, the extension when it checks a posted password (comparing with
// ConstantTimeEquals). Empty for an empty password or secret.
std::string DocumentPasswordProof(std::string_view secret, std::string_view password);

// HMAC-SHA-256 of `message` under `key`, Base64 (44 characters). Empty when the key is empty.
std::string HmacSha256Base64(std::string_view key, std::string_view message);
// The SHA-256 of the file at `path` (read in blocks, never whole) as 64 lower-case hex digits.
// False, `hex` empty, when the file cannot be opened or read.
bool Sha256OfFile(const std::string& path, std::string& hex);
// Compares two texts in time that depends only on their lengths (for proofs and keys).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// A new GUID as 36 lower-case characters with hyphens, no braces.
bool CreateGUID(std::string& out);

// The "Content Type" of HKEY_CLASSES_ROOT\<extension> (extension with its dot). False, with a
// trace line, when the key cannot be opened (also for an extension holding a backslash, which
// would name another key). A missing or mistyped value is traced and leaves `out` as it was,
// and still gives true.
bool IdentifyContentType(const char* extension, std::string& out);

// Appends " Error: <code in signed decimal> <system text>" (CR/LF as blanks, trailing blanks
// cut). False, appending nothing, when the system has no text for the code.
bool FormatErrorText(std::int32_t code, std::string& out);

// The product's Internet Explorer test on a User-Agent (case-insensitive): true for "MSIE
// 5.01" at the start or any of the Office/Exchange agents; otherwise "MSIE " followed by a
// digit above 4, and "Windows", and neither "Opera" nor "owaauth" ("MSIE 10.0" is not
// counted, as designed).
bool IsInternetExplorer(const ci_string& userAgent);

// True when the text holds none of ! | * & = ( ) , (an empty text gives true).
bool HasNoSpecialChars(std::string_view text);

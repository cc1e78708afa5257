// The single-sign-on bridge: the five entry points of abi/RSABridge.h over a cookie
// signed with HMAC-SHA-256. The key is read once, from "ZB_RSALoad.key" beside this library.
// Nothing here logs; a cookie or the key never leaves this file except as the user's name.
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "abi/RSABridge.h"
#include "components/ssobridge/Bridge.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "platform/win32/Hex.h"

#define QD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Kept per thread: a thread that has made no call of its own reads RSA_E_NOT_INITIALIZED, even
// when another thread has loaded the key.
thread_local int t_lastError = RSA_E_NOT_INITIALIZED;
constexpr std::size_t kKeyFileLimit = 4096;

// The mutex guards the other fields. `key` is filled only together with result RSA_OK, so readers
// must check `result` before using it.
struct KeyState {
  ~KeyState() { OPENSSL_cleanse(key.data(), key.size()); }
  std::mutex mutex;
  bool read = false;
  int result = RSA_E_NOT_INITIALIZED;
  std::vector<unsigned char> key;
};

KeyState& Key() {
  // Destroyed when the library is unloaded (the key is wiped first).
  static KeyState state;
  return state;
}

// Passing the address of a function in this library makes dladdr name the library, not the host
// program. An empty path makes LoadKey report a missing key file.
std::filesystem::path OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

constexpr auto HexValue = platform::win32::HexDigitValue;

// Reads the key file once per process: 0, RSA_NOT_PROTECTED when there is none, RSA_E_BAD_KEY.
int LoadKey() {
  KeyState& state = Key();
  // Held across the file read, so threads initialising together load the key one after the other,
  // and UserOfCookie waits for the outcome.
  std::lock_guard<std::mutex> lock(state.mutex);
  // A missing or bad key is looked for again at the next initialisation.
  if (state.read && state.result == RSA_OK) return state.result;
  state.read = true;
  std::filesystem::path folder = OwnFolder();
  std::string text;
  const DWORD read =
      folder.empty() ? ERROR_FILE_NOT_FOUND
                     : platform::win32::ReadPrivateFile((folder / kRSABridgeKeyFileName).string(), kKeyFileLimit, text);
  // No file means the installation is unprotected; any other read error falls through to
  // RSA_E_BAD_KEY.
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) {
    state.result = RSA_NOT_PROTECTED;
    return state.result;
  }
  // A key file that is not ours alone (another user's, or open to group or others) is a bad
  // key: a planted one must never sign cookies.
  std::string hex;
  // White space is dropped, so a final line end or hex wrapped over several lines is accepted.
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
  }
  OPENSSL_cleanse(text.data(), text.size());
  // 32 digits give a key of at least 16 bytes. The even length keeps `hex[i + 1]` in range below.
  bool good = read == ERROR_SUCCESS && hex.size() >= 32 && hex.size() % 2 == 0;
  std::vector<unsigned char> key;
  for (std::size_t i = 0; good && i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    good = hi >= 0 && lo >= 0;
    if (good) key.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!good) {
    OPENSSL_cleanse(key.data(), key.size());
    state.result = RSA_E_BAD_KEY;
    return state.result;
  }
  state.key = std::move(key);
  state.result = RSA_OK;
  return state.result;
}

int Initialize() {
  int result = LoadKey();
  // The two answers differ for a missing key file: the caller gets RSA_NOT_PROTECTED, while the
  // last error becomes RSA_E_NOT_INITIALIZED.
  t_lastError = result == RSA_OK ? RSA_OK : (result == RSA_NOT_PROTECTED ? RSA_E_NOT_INITIALIZED : result);
  return result;
}

// The value of cookie `name` in a Cookie header, or false.
bool FindCookie(const std::string& header, const std::string& name, std::string& value) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string piece = header.substr(pos, end - pos);
    std::size_t first = piece.find_first_not_of(' ');
    if (first != std::string::npos) {
      piece.erase(0, first);
      std::size_t eq = piece.find('=');
      // Compares the whole text before the first "=", with case, so a longer name sharing the
      // prefix does not match. The first matching cookie wins, and later "=" signs stay in the
      // value.
      if (eq != std::string::npos && piece.compare(0, eq, name) == 0) {
        value = piece.substr(eq + 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return true;
      }
    }
    pos = end + 1;
  }
  return false;
}

// "a%40b" gives "a@b"; a cut-off escape such as "%4" fails, and "+" stays a plus.
bool PercentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      char c = static_cast<char>(hi * 16 + lo);
      // The name leaves as a C string, so "bob%00x" would otherwise be read as "bob".
      if (c == '\0') return false;
      out.push_back(c);
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

char* UserOfCookie(const char* cookieHeader) {
  KeyState& state = Key();
  std::vector<unsigned char> key;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.read || state.result != RSA_OK) {
      t_lastError = RSA_E_NOT_INITIALIZED;
      return nullptr;
    }
    // Copied so that the HMAC is computed without holding the lock; the copy is wiped below before
    // the result is looked at, whether the cookie was accepted or not.
    key = state.key;
  }
  std::string user;
  const int read = quodeck::ssobridge::ReadSignedCookie(cookieHeader, key, std::time(nullptr), user);
  OPENSSL_cleanse(key.data(), key.size());
  if (read != RSA_OK) {
    t_lastError = read;
    return nullptr;
  }
  // Must come from malloc, because ZB_RSAFreeMemory releases it with free.
  char* out = static_cast<char*>(std::malloc(user.size() + 1));
  if (out == nullptr) {
    t_lastError = RSA_E_NO_MEMORY;
    return nullptr;
  }
  std::memcpy(out, user.c_str(), user.size() + 1);
  t_lastError = RSA_OK;
  return out;
}

}  // namespace

// Uses no shared state: key and time come from the caller. The value reads user|expiry|mac, and
// `user` stays empty unless RSA_OK is returned.
int quodeck::ssobridge::ReadSignedCookie(const char* cookieHeader, const std::vector<unsigned char>& key, long long now,
                                         std::string& user) {
  user.clear();
  std::string value;
  if (cookieHeader == nullptr || !FindCookie(cookieHeader, kRSACookieName, value)) return RSA_E_NO_COOKIE;
  std::size_t bar1 = value.find('|');
  std::size_t bar2 = bar1 == std::string::npos ? std::string::npos : value.find('|', bar1 + 1);
  // Exactly two bars are accepted, so a bar inside a user name has to arrive as "%7C".
  if (bar2 == std::string::npos || value.find('|', bar2 + 1) != std::string::npos) return RSA_E_MALFORMED;
  std::string encodedUser = value.substr(0, bar1);
  std::string expiryText = value.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string macHex = value.substr(bar2 + 1);
  // At most 18 digits always fit a long long, so strtoll below cannot overflow. The 64 hex digits
  // are the 32 bytes of a SHA-256 MAC.
  if (encodedUser.empty() || expiryText.empty() || expiryText.size() > 18 ||
      expiryText.find_first_not_of("0123456789") != std::string::npos || macHex.size() != 64) {
    return RSA_E_MALFORMED;
  }
  unsigned char given[32];
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = HexValue(macHex[2 * i]);
    int lo = HexValue(macHex[2 * i + 1]);
    if (hi < 0 || lo < 0) return RSA_E_MALFORMED;
    given[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // The signature covers the user still percent-encoded, joined to the expiry by the bar; decoding
  // first would change the signed bytes.
  std::string signedText = encodedUser + "|" + expiryText;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  bool computed = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                       reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac,
                       &macLength) != nullptr;
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Expiry and name are acted on only
  // after this check.
  if (!computed || macLength != 32 || CRYPTO_memcmp(mac, given, 32) != 0) return RSA_E_BAD_SIGNATURE;
  long long expiry = std::strtoll(expiryText.c_str(), nullptr, 10);
  // The expiry second itself is too late: with expiry 1000, 999 passes and 1000 is refused.
  if (now >= expiry) return RSA_E_EXPIRED;
  std::string decoded;
  if (!PercentDecode(encodedUser, decoded) || decoded.empty()) return RSA_E_MALFORMED;
  user = std::move(decoded);
  return RSA_OK;
}

#ifndef QD_BRIDGE_WITHOUT_FILT
QD_EXPORT int ZB_RSACookieInitializeFilt(void* /*context*/) { return Initialize(); }
#endif

// Does the same as the Filt variant, so either may be called first or again; once a key is loaded,
// further calls do not reread the file.
QD_EXPORT int ZB_RSACookieInitializeExtNoMFC(void* /*context*/) { return Initialize(); }

// Only the cookie header decides the result. On null, ask ZB_RSAGetLastError on the same thread;
// otherwise the caller owns the text and returns it through ZB_RSAFreeMemory.
QD_EXPORT char* ZB_RSAGetUserName(const char* /*instanceId*/, const char* cookie, const char* /*logonUser*/,
                                  const char* /*clientAddress*/, const char* /*userAgent*/) {
  return UserOfCookie(cookie);
}

QD_EXPORT void ZB_RSAFreeMemory(char* text) { std::free(text); }

QD_EXPORT int ZB_RSAGetLastError() { return t_lastError; }

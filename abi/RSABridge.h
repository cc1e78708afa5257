// The binary interface of the single-sign-on bridge "ZB_RSALoad64.dll": five C entry points
// that the settings framework binds by name (RSALoader) and the user lookup calls. Shared by
// the loader and by our bridge (components/ssobridge).
//
// Our bridge reads a signed cookie; its form is the bridge's own business, described here so
// that tests and tools can make one:
//   the request's Cookie header holds  rsa-local=<user>|<expiry>|<mac>
//   <user>    the user name, percent-encoded UTF-8 (any byte outside A-Z a-z 0-9 - . _ ~ @ as %XX)
//   <expiry>  seconds since 1970 (UTC), decimal; the cookie is refused from that instant on
//   <mac>     lower-case hex of HMAC-SHA-256(key, "<user>|<expiry>") with <user> as encoded
// The key is read from "ZB_RSALoad.key" in the bridge's own folder: hex text of at least 16
// bytes (32 hex digits), blanks and line ends around it ignored. Nothing is built in. The file
// must be a regular file of the process's own user, mode 0600 or stricter: any other (a link,
// another user's file, one open to group or others) is a bad key and signs nothing.
#pragma once

extern "C" {

// Prepares the cookie interface for a request (the pointer is the caller's request context,
// passed on untouched). 0: ready; RSA_NOT_PROTECTED: the bridge has no key, so no request is
// protected and the caller takes the web server's user; anything else: a failure.
using RSACookieInitializeFiltProc = int (*)(void* context);
using RSACookieInitializeExtNoMFCProc = int (*)(void* context);
// The user of the request's signed cookie, in memory that belongs to the bridge (hand it back
// through RSAFreeMemory), or null (RSAGetLastError says why). The five texts, in order: the
// web site's instance id, the Cookie header, the logon user, the client address, the user agent.
using RSAGetUserNameProc = char* (*)(const char* instanceId, const char* cookie, const char* logonUser,
                                     const char* clientAddress, const char* userAgent);
using RSAFreeMemoryProc = void (*)(char* text);
// The error number of the calling thread's last failure (0 after a success).
using RSAGetLastErrorProc = int (*)();

}  // extern "C"

inline constexpr const char* kRSABridgeFileName = "ZB_RSALoad64.dll";
inline constexpr const char* kRSABridgeKeyFileName = "ZB_RSALoad.key";
inline constexpr const char* kRSACookieName = "rsa-local";

inline constexpr const char* kRSACookieInitializeFiltName = "ZB_RSACookieInitializeFilt";
inline constexpr const char* kRSAGetUserNameName = "ZB_RSAGetUserName";
inline constexpr const char* kRSAGetLastErrorName = "ZB_RSAGetLastError";
inline constexpr const char* kRSAFreeMemoryName = "ZB_RSAFreeMemory";
inline constexpr const char* kRSACookieInitializeExtNoMFCName = "ZB_RSACookieInitializeExtNoMFC";

// Results of the two initialisations and RSAGetLastError's numbers.
inline constexpr int RSA_OK = 0;
inline constexpr int RSA_NOT_PROTECTED = 104;
inline constexpr int RSA_E_BAD_KEY = 13;         // the key file is unreadable or malformed
inline constexpr int RSA_E_NOT_INITIALIZED = 21; // no initialisation ran, or it failed
inline constexpr int RSA_E_NO_COOKIE = 1;        // the Cookie header holds no rsa-local cookie
inline constexpr int RSA_E_MALFORMED = 2;        // the cookie is not user|expiry|mac
inline constexpr int RSA_E_BAD_SIGNATURE = 3;    // the MAC does not match
inline constexpr int RSA_E_EXPIRED = 4;          // the cookie's expiry has passed
inline constexpr int RSA_E_NO_MEMORY = 8;
